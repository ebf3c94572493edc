#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/jobs/tests/worker_fixture.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/engine/start_failures.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/jobs/job_worker.hpp"
#include "ai-server/tests/file_writes_refused.hpp"
#include "ai-server/tests/kept_job_records.hpp"
#include "test-support/fuse_hold.hpp"
#include "ai-server/startup/storage.hpp"

using namespace tavrin;
using namespace tavrin::server;
using namespace std::chrono_literals;

namespace {

using tavrin::testing::Worker;

// The sizes of the job file and its journal segments.
std::vector<std::uintmax_t> job_file_sizes(const std::filesystem::path& data_dir) {
  std::vector<std::uintmax_t> sizes;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "jobs.json" || name.starts_with(job_journal_prefix)) sizes.push_back(entry.file_size());
  }
  return sizes;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds within = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

constexpr std::string_view streamed = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true})";

TEST(JobWorker, StreamedJobKeepsItsChunksAndResult) {
  Worker worker;
  worker.fixture.write_scenario(
      R"({"stream_pieces":["data: {\"n\":1}\n\n","data: {\"n\":2}\n\n","data: {\"n\":3}\n\ndata: [DONE]\n\n"]})");
  worker.start();
  const std::string id = worker.submit(streamed);
  const Job job = worker.wait_finished(id);
  EXPECT_EQ(job.metadata.status, JobStatus::completed) << job.metadata.error.value_or("");
  ASSERT_EQ(job.output.size(), 3u);
  EXPECT_EQ(json::write_compact(job.output[2]), R"({"n":3})");
  ASSERT_TRUE(job.result);
  EXPECT_EQ(json::write_compact(*job.result), R"({"chunks":[{"n":1},{"n":2},{"n":3}]})");
  EXPECT_TRUE(job.metadata.execution && job.metadata.started_at);
  EXPECT_FALSE(job.request || job.target);
}

// A run abandoned for its time limit or a cancel leaves an engine that shows
// no progress stopped: the next request does not wait on it.
TEST(JobWorker, AnAbandonedRunStopsAnEngineThatShowsNoProgress) {
  const struct {
    std::string name;
    std::uint64_t request_timeout_seconds;
    bool cancel;
    JobStatus status;
    std::string code;
  } cases[] = {
      {"time limit", 1, false, JobStatus::failed, "REQUEST_TIMEOUT"},
      {"cancel", 600, true, JobStatus::cancelled, "REQUEST_CANCELLED"},
  };
  for (const auto& c : cases) {
    Worker worker([&](Settings& s) { s.request_timeout_seconds = c.request_timeout_seconds; });
    worker.fixture.state.engine->times.progress_limit = 2s;
    worker.fixture.state.engine->times.settle_limit = 500ms;
    worker.fixture.write_scenario(R"({"chunks":3,"stall_after_deltas":1})");
    worker.start();
    const std::string id = worker.submit(streamed);
    worker.wait_for(id, [](const Job& job) { return !job.output.empty(); });
    if (c.cancel) worker.cancel(id);
    const Job job = worker.wait_finished(id);
    EXPECT_EQ(job.metadata.status, c.status) << c.name;
    EXPECT_EQ(job.metadata.error, c.code) << c.name;
    EXPECT_TRUE(job.output.empty()) << c.name;
    EXPECT_FALSE(worker.engine_running()) << c.name;
  }
}

std::string streamed_saying(std::string_view text) {
  return R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(text) + R"("}],"stream":true})";
}

// An outcome the engine itself answered leaves it loaded: one bad request of
// one client does not unload the model every client uses.
TEST(JobWorker, RefusedRequestsLeaveTheEngineLoaded) {
  Worker worker;
  worker.fixture.write_scenario(R"({"refuse_text":"refuse this"})");
  worker.start();
  EXPECT_EQ(worker.wait_finished(worker.submit(streamed)).metadata.status, JobStatus::completed);
  const pid_t pid = worker.engine_pid();
  ASSERT_NE(pid, 0);
  const struct {
    std::string request;
    std::string code;
  } cases[] = {
      {streamed_saying("please refuse this"), "ENGINE_REQUEST_REJECTED"},
      // One token per four bytes: far over the 8192-token window.
      {streamed_saying(std::string(40'000, 'x')), "CONTEXT_EXCEEDED"},
  };
  for (const auto& c : cases) {
    const Job job = worker.wait_finished(worker.submit(c.request));
    EXPECT_EQ(job.metadata.status, JobStatus::failed) << c.code;
    EXPECT_EQ(job.metadata.error, c.code);
    EXPECT_EQ(worker.engine_pid(), pid) << c.code;
  }
  EXPECT_EQ(worker.wait_finished(worker.submit(streamed)).metadata.status, JobStatus::completed);
  EXPECT_EQ(worker.engine_pid(), pid);
  EXPECT_EQ(worker.fixture.starts().size(), 1u);
}

// Some engine builds answer a streamed request with tools by a 5xx and serve
// on: the job fails as a refusal, its record keeps the engine's message, the
// log the engine's status alone, and the model stays loaded while the engine
// answers its health check. An engine that no longer does fails the job as
// unavailable, and is stopped.
TEST(JobWorker, AnEngineThatAnswersA5xxStaysWhileItIsWell) {
  const std::string with_tools =
      R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,)"
      R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}]})";
  const struct {
    std::string scenario;
    bool stays;
    std::string code;
  } cases[] = {
      {R"({"stream_tools_status":500})", true, "ENGINE_REQUEST_REJECTED"},
      {R"({"stream_tools_status":500,"ill_after_refusal":true})", false, "ENGINE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    Worker worker([](Settings& s) { s.diagnostic_logs = true; });
    {
      std::lock_guard lock(worker.fixture.state.shared->mutex);
      for (Offer& offer : worker.fixture.state.shared->value.installed)
        if (offer.kind == "model") offer.capabilities = {"text", "tools"};
    }
    worker.fixture.write_scenario(c.scenario);
    worker.start();
    EXPECT_EQ(worker.wait_finished(worker.submit(streamed)).metadata.status, JobStatus::completed) << c.scenario;
    const pid_t pid = worker.engine_pid();
    ASSERT_NE(pid, 0);

    const Job refused = worker.wait_finished(worker.submit(with_tools));
    EXPECT_EQ(refused.metadata.status, JobStatus::failed) << c.scenario;
    EXPECT_EQ(refused.metadata.error, c.code) << c.scenario;
    EXPECT_EQ(refused.engine_refusal, "Cannot use tools with stream") << c.scenario;
    const std::string log = platform::testing::read_file(worker.fixture.state.data_dir() / "diagnostics" / "server.jsonl");
    EXPECT_NE(log.find(R"("event":"engine_refused","model":"m1","engine":"standin","code":"HTTP_STATUS_500")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Cannot use tools"), std::string::npos) << log;
    EXPECT_EQ(worker.engine_pid(), c.stays ? pid : 0) << c.scenario;

    EXPECT_EQ(worker.wait_finished(worker.submit(streamed)).metadata.status, JobStatus::completed) << c.scenario;
    EXPECT_EQ(worker.fixture.starts().size(), c.stays ? 1u : 2u) << c.scenario;
  }
}

// A cancel or a time limit closes the engine connection; an engine that then
// stops generating and answers its health check stays.
TEST(JobWorker, AbandonedRunKeepsAnEngineThatWindsDown) {
  Worker worker;
  // Two seconds of answer, a delta every 100 ms.
  worker.fixture.write_scenario(R"({"chunks":20,"chunk_interval_ms":100})");
  worker.start();
  const std::string cancelled = worker.submit(streamed);
  worker.wait_for(cancelled, [](const Job& job) { return !job.output.empty(); });
  worker.cancel(cancelled);
  EXPECT_EQ(worker.wait_finished(cancelled).metadata.error, "REQUEST_CANCELLED");
  const pid_t pid = worker.engine_pid();
  EXPECT_NE(pid, 0);

  worker.change_settings([](Settings& s) { s.request_timeout_seconds = 1; });
  const Job timed_out = worker.wait_finished(worker.submit(streamed));
  EXPECT_EQ(timed_out.metadata.error, "REQUEST_TIMEOUT");
  EXPECT_EQ(worker.engine_pid(), pid);
  ASSERT_EQ(worker.fixture.starts().size(), 1u);
  EXPECT_EQ(worker.fixture.starts()[0].at("pid").to_number<std::int64_t>(), pid);
}

// An engine that hangs, or drops its stream, is stopped: the next request
// gets a new process.
TEST(JobWorker, AnEngineThatHangsOrDropsItsStreamIsReplaced) {
  Worker worker;
  worker.fixture.state.engine->times.progress_limit = 1s;
  worker.start();
  const struct {
    std::string scenario;
    std::uint64_t request_timeout_seconds;
    std::string code;
  } cases[] = {
      {R"({"chunks":5,"hang_after_deltas":1})", 1, "REQUEST_TIMEOUT"},
      {R"({"stream_pieces":["data: {\"n\":1}\n\n"],"stream_cut":true})", 60, "ENGINE_STREAM_INTERRUPTED"},
  };
  std::size_t starts = 0;
  for (const auto& c : cases) {
    worker.change_settings([&](Settings& s) { s.request_timeout_seconds = c.request_timeout_seconds; });
    worker.fixture.write_scenario(c.scenario);
    EXPECT_EQ(worker.wait_finished(worker.submit(streamed)).metadata.error, c.code);
    EXPECT_EQ(worker.fixture.starts().size(), ++starts) << c.code;
    EXPECT_FALSE(worker.engine_running()) << c.code;
  }
}

constexpr std::string_view plain = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";

// An engine that stops answering mid-request, its health route included; one
// whose decode stops while its health route answers; or one whose process is
// stopped: each ends the request as ENGINE_STALLED once it has shown no
// progress for the limit, long before the request's own limit, and a chat
// sent meanwhile is served by a new engine.
TEST(JobWorker, AStalledEngineEndsItsRequestAndANewOneServesTheNext) {
  Worker worker([](Settings& s) { s.request_timeout_seconds = 600; });
  worker.fixture.state.engine->times.quiet_limit = 100ms;
  worker.fixture.state.engine->times.progress_limit = 1s;
  worker.start();
  const struct {
    std::string name;
    std::string scenario;
    std::string_view request;
    bool stop_process;
  } cases[] = {
      {"engine silent", R"({"chunks":5,"hang_after_deltas":1})", streamed, false},
      {"decode wedged, health answering", R"({"chunks":5,"stall_after_deltas":1})", streamed, false},
      {"stopped mid-stream", R"({"chunks":50,"chunk_interval_ms":100})", streamed, true},
      {"stopped mid-answer, unstreamed", R"({"chunks":50,"chunk_interval_ms":100})", plain, true},
  };
  std::size_t starts = 0;
  for (const auto& c : cases) {
    worker.stop_engine();
    worker.fixture.write_scenario(c.scenario);
    const std::string stalled = worker.submit(c.request);
    worker.wait_for(stalled, [&](const Job& job) {
      return c.request == streamed ? !job.output.empty() : job.metadata.status == JobStatus::running;
    });
    // The run holds the slot: the engine's pid is the one it recorded at its start.
    ASSERT_EQ(worker.fixture.starts().size(), starts + 1) << c.name;
    const auto pid = static_cast<pid_t>(worker.fixture.starts().back().at("pid").to_number<std::int64_t>());
    if (c.stop_process) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0) << c.name;
    }
    // The next engine reads this when it starts.
    worker.fixture.write_scenario(R"({"answer":"From a new engine."})");
    const std::string next = worker.submit(streamed);
    EXPECT_EQ(worker.wait_finished(stalled).metadata.error, "ENGINE_STALLED") << c.name;
    const Job served = worker.wait_finished(next);
    EXPECT_EQ(served.metadata.status, JobStatus::completed) << c.name;
    starts += 2;
    ASSERT_EQ(worker.fixture.starts().size(), starts) << c.name;
    EXPECT_NE(worker.fixture.starts().back().at("pid").to_number<std::int64_t>(), pid) << c.name;
    EXPECT_NE(::kill(pid, 0), 0) << c.name << ": the stalled engine is gone";
  }
}

// A wedged engine whose computing thread busy-loops uses CPU time as a long
// decode does, and cannot be told from one by it while its rates are not
// known (its first request): its request is not ended as a stall, but it
// holds the engine only until the request's own time limit; then, holding the
// request on without a decode, it is stopped and the next chat is served by a
// new engine.
TEST(JobWorker, AWedgedEngineThatBusyLoopsBeforeItsRatesAreKnownHoldsOnlyToTheRequestsLimit) {
  Worker worker([](Settings& s) { s.request_timeout_seconds = 1; });
  worker.fixture.state.engine->times.quiet_limit = 100ms;
  worker.fixture.state.engine->times.progress_limit = 500ms;
  worker.fixture.state.engine->times.settle_limit = 500ms;
  worker.fixture.write_scenario(R"({"chunks":5,"spin_after_deltas":1})");
  worker.start();
  const Job wedged = worker.wait_finished(worker.submit(streamed));
  EXPECT_EQ(wedged.metadata.error, "REQUEST_TIMEOUT");
  EXPECT_FALSE(worker.engine_running());
  worker.fixture.write_scenario(R"({"answer":"From a new engine."})");
  EXPECT_EQ(worker.wait_finished(worker.submit(streamed)).metadata.status, JobStatus::completed);
  EXPECT_EQ(worker.fixture.starts().size(), 2u);
}

// A chat whose prompt is `tokens` of the stand-in's count (one per four bytes).
std::string chat_of_tokens(std::size_t tokens, bool stream) {
  return R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(tokens * 4, 'x') + R"("}])" +
         (stream ? R"(,"stream":true})" : "}");
}

// Once a first request has shown the engine's rates (a second of prompt read
// at 1,000 tokens a second, a second of answer at 50 tokens a second), a
// decode far longer than they allow is a stall, however its threads spin: the
// wedged request ends as ENGINE_STALLED within its decode limit (ten times a
// batch of 32 tokens' 32 ms, plus the progress limit), well before its own
// limit, and a new engine serves the next chat. A decode that is long at those
// rates, eight times the progress limit and more, computing meanwhile, is
// not cut: its limit is ten times its length.
TEST(JobWorker, OnceItsRatesAreKnownADecodeFarLongerThanTheyAllowIsAStall) {
  const struct {
    std::string name;
    std::string scenario;
    std::uint32_t batch;
    std::string second;  // the request after the first
    std::optional<std::string> code;
  } cases[] = {
      {"a wedge whose thread spins",
       R"({"prompt_token_us":1000,"chunks":50,"chunk_interval_ms":20,"spin_after_deltas":1})", 32,
       chat_of_tokens(1000, true), "ENGINE_STALLED"},
      {"one decode of eight seconds at the measured rate",
       R"({"prompt_token_us":1000,"chunks":50,"chunk_interval_ms":20})", 8192, chat_of_tokens(8000, true),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker([](Settings& s) { s.request_timeout_seconds = 45; });
    worker.fixture.state.engine->times.quiet_limit = 100ms;
    worker.fixture.state.engine->times.progress_limit = 1s;
    Profile profile = worker.fixture.widen_context(16384);
    profile.batch = c.batch;
    worker.fixture.save_profile(profile);
    worker.fixture.write_scenario(c.scenario);
    worker.start();
    const Job measured = worker.wait_finished(worker.submit(chat_of_tokens(1000, false)));
    ASSERT_EQ(measured.metadata.status, JobStatus::completed) << measured.metadata.error.value_or("");
    const pid_t pid = worker.engine_pid();
    const Job second = worker.wait_finished(worker.submit(c.second));
    EXPECT_EQ(second.metadata.error, c.code);
    if (!c.code) {
      EXPECT_EQ(worker.engine_pid(), pid);
      continue;
    }
    worker.fixture.write_scenario(R"({"answer":"From a new engine."})");
    EXPECT_EQ(worker.wait_finished(worker.submit(streamed)).metadata.status, JobStatus::completed);
    EXPECT_NE(worker.engine_pid(), pid);
    EXPECT_EQ(worker.fixture.starts().size(), 2u);
  }
}

// An engine that sends nothing for longer than the progress limit but shows
// progress meanwhile is never cut: a long prompt read in batches, each longer
// than the quiet limit, within which the engine answers nothing; a long
// unstreamed answer.
TEST(JobWorker, ASlowEngineThatProgressesIsNotCut) {
  Worker worker([](Settings& s) { s.request_timeout_seconds = 600; });
  worker.fixture.state.engine->times.quiet_limit = 50ms;
  worker.fixture.state.engine->times.progress_limit = 2500ms;
  worker.start();
  const struct {
    std::string scenario;
    std::string_view request;
  } cases[] = {
      {R"({"prompt_ms":4000,"prompt_batches":4,"chunks":2})", streamed},
      {R"({"chunks":16,"chunk_interval_ms":250})", plain},
  };
  for (const auto& c : cases) {
    worker.fixture.write_scenario(c.scenario);
    const Job job = worker.wait_finished(worker.submit(c.request));
    EXPECT_EQ(job.metadata.status, JobStatus::completed) << c.scenario << " " << job.metadata.error.value_or("");
  }
  EXPECT_EQ(worker.fixture.starts().size(), 1u) << "the engine served both";
}

// A debugger that holds the engine (a tracing stop) is looking at it: the
// time it holds it is not counted as the engine's, and the request goes on
// once it lets go.
TEST(JobWorker, AnEngineHeldByADebuggerIsNotCut) {
  Worker worker([](Settings& s) { s.request_timeout_seconds = 600; });
  worker.fixture.state.engine->times.quiet_limit = 50ms;
  worker.fixture.state.engine->times.progress_limit = 500ms;
  worker.fixture.write_scenario(R"({"chunks":4,"chunk_interval_ms":100})");
  worker.start();
  const std::string id = worker.submit(streamed);
  worker.wait_for(id, [](const Job& job) { return !job.output.empty(); });
  const auto pid = static_cast<pid_t>(worker.fixture.starts().back().at("pid").to_number<std::int64_t>());
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr), 0);
  ASSERT_EQ(::waitpid(pid, nullptr, __WALL), pid);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(::ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);
  const Job job = worker.wait_finished(id);
  EXPECT_EQ(job.metadata.status, JobStatus::completed) << job.metadata.error.value_or("");
  EXPECT_EQ(worker.fixture.starts().size(), 1u);
}

// A killed engine whose computing thread is held in the kernel cannot end.
// Its stream ends ENGINE_STALLED and, the wait for its end bounded, it gives
// up the slot: where the memory available holds the model again, the next
// chat is answered by a new engine beside it; where it does not, the next
// chat is refused at once with a code naming the process, which the job view
// and the model's card show. Once the process ends it is reaped, and the
// next chat is answered.
TEST(JobWorker, AKilledEngineThatCannotEndGivesUpTheSlot) {
  if (::geteuid() != 0) GTEST_SKIP() << "a FUSE mount of the test's own needs root";
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "memory for another" : "no memory for another");
    Worker worker([](Settings& s) { s.request_timeout_seconds = 600; });
    worker.fixture.state.engine->times.quiet_limit = 100ms;
    worker.fixture.state.engine->times.progress_limit = 1s;
    worker.fixture.state.engine->engine.end_limit = 1s;
    platform::testing::TempDir folder;
    tavrin::testing::FuseHold hold(folder / "hold");
    ASSERT_TRUE(hold.mounted()) << hold.failure();
    if (!room) {
      Offer model = worker.fixture.model_offer;
      model.model_info = ModelInfo{.model_id = "m1", .minimum_ram_bytes = std::uint64_t{1} << 50};
      worker.fixture.install_model(model);
    }
    worker.fixture.write_scenario(R"({"chunks":5,"hold_after_deltas":1,"hold_file":")" + hold.held_file().string() +
                                  R"("})");
    worker.start();
    const std::string held = worker.submit(streamed);
    worker.wait_for(held, [](const Job& job) { return !job.output.empty(); });
    const auto pid = static_cast<pid_t>(worker.fixture.starts().back().at("pid").to_number<std::int64_t>());
    ASSERT_TRUE(eventually([&] { return hold.reads_held() == 1; }));
    worker.fixture.write_scenario(R"({"answer":"From a new engine."})");
    const std::string next = worker.submit(streamed);
    EXPECT_EQ(worker.wait_finished(held).metadata.error, "ENGINE_STALLED");
    const Job after = worker.wait_finished(next);
    // Killed, it has not ended: its held thread keeps it, unreaped.
    const std::vector<UnendingEngine> unending = server::unending_engines(worker.fixture.state.engine->engine);
    ASSERT_EQ(unending.size(), 1u);
    EXPECT_EQ(unending[0].pid, pid);
    EXPECT_EQ(unending[0].model, "m1");
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid) + "/task"));
    const json::Object card = start_failures_value(*worker.fixture.state.engine);
    ASSERT_TRUE(card.contains("m1")) << json::write_compact(card);
    EXPECT_EQ(card.at("m1").at("code"), "ENGINE_PROCESS_NOT_ENDING");
    EXPECT_EQ(card.at("m1").at("process"), pid);
    if (room) {
      EXPECT_EQ(after.metadata.status, JobStatus::completed) << after.metadata.error.value_or("");
      EXPECT_NE(worker.engine_pid(), pid);
    } else {
      EXPECT_EQ(after.metadata.error, "ENGINE_PROCESS_NOT_ENDING");
      const json::Value view = job_view_value(after, worker.fixture.state.clock(), 3600);
      EXPECT_EQ(view.at("engine_process"), pid);
      EXPECT_FALSE(worker.engine_running());
    }

    hold.let_go();
    ASSERT_TRUE(eventually([&] { return server::unending_engines(worker.fixture.state.engine->engine).empty(); }));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); })) << "reaped";
    EXPECT_FALSE(start_failures_value(*worker.fixture.state.engine).contains("m1"))
        << "the process that held it back is gone";
    EXPECT_EQ(worker.wait_finished(worker.submit(streamed)).metadata.status, JobStatus::completed);
  }
}

TEST(JobWorker, QueueTimeoutAppliesWhileMaintenanceHoldsTheQueue) {
  Worker worker([](Settings& s) { s.queue_timeout_seconds = 60; });
  auto now = std::make_shared<std::atomic<std::uint64_t>>(10'000);
  worker.fixture.state.clock = [now] { return now->load(); };
  const std::string id = worker.submit(streamed);
  {
    std::lock_guard lock(worker.fixture.state.shared->mutex);
    worker.fixture.state.shared->value.updating = true;
  }
  now->store(10'059);
  worker.start();
  // Several passes at 59 seconds: still queued, and nothing starts.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(worker.wait_for(id, [](const Job&) { return true; }).metadata.status, JobStatus::queued);
  now->store(10'060);
  const Job job = worker.wait_finished(id);
  EXPECT_EQ(job.metadata.status, JobStatus::failed);
  EXPECT_EQ(job.metadata.error, "QUEUE_TIMEOUT");
  EXPECT_FALSE(job.metadata.started_at);
}

TEST(JobWorker, IdleEngineIsUnloadedAfterTheIdleTimeout) {
  Worker worker([](Settings& s) { s.idle_timeout_seconds = 1; });
  worker.start();
  const std::string id = worker.submit(streamed);
  EXPECT_EQ(worker.wait_finished(id).metadata.status, JobStatus::completed);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (worker.engine_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(worker.engine_running());
}

TEST(JobWorker, ShutdownFailsEveryUnfinishedJobAndSavesThem) {
  Worker worker;
  worker.fixture.write_scenario(R"({"chunks":3,"chunk_interval_ms":4000})");
  worker.start();
  const std::string running = worker.submit(streamed);
  worker.wait_for(running, [](const Job& job) { return job.metadata.status == JobStatus::running; });
  const std::string queued = worker.submit(streamed);
  worker.stop();
  std::lock_guard lock(worker.fixture.state.shared->mutex);
  for (const std::string& id : {running, queued}) {
    const Job* job = find_job(worker.fixture.state.shared->value.jobs, id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->metadata.status, JobStatus::failed);
    EXPECT_EQ(job->metadata.error, "SERVER_STOPPING");
  }
  // A stopped server leaves the whole table in jobs.json, and the journal
  // to go on in an empty segment.
  const std::string file = platform::testing::read_file(worker.fixture.state.data_dir() / "jobs.json");
  EXPECT_EQ(file, table_jobs_file_text(worker.fixture.state.shared->value.jobs));
  EXPECT_EQ(job_journal_size(worker.fixture.state.data_dir()), 0u);
  EXPECT_FALSE(worker.fixture.state.engine->engine.process) << "the engine goes with the worker";
}

TEST(JobWorkerFile, AnIdleWorkerWritesNothing) {
  Worker worker;
  const std::string id = worker.submit(streamed);
  worker.start();
  worker.wait_finished(id);
  const auto data_dir = worker.fixture.state.data_dir();
  ASSERT_TRUE(eventually([&] { return !job_file_state(worker.fixture.state).unsaved(); }));
  const auto before = job_file_sizes(data_dir);
  // Many idle passes (50 ms each), nothing changed: nothing written.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(job_file_sizes(data_dir), before);
  // A change is written with the next batch.
  {
    std::lock_guard lock(worker.fixture.state.shared->mutex);
    Job* job = find_job(worker.fixture.state.shared->value.jobs, id);
    job->metadata.result_unavailable = "RESULT_EXPIRED";
    note_job_changed(worker.fixture.state, *job);
  }
  EXPECT_TRUE(eventually([&] {
    auto records = read_job_records(data_dir);
    return records && records->size() == 1 && records->front().result_unavailable == "RESULT_EXPIRED";
  }));
}

// Lines beyond the floor are written whole into jobs.json; the segments it
// holds go, and a start reads the same table before and after.
TEST(JobWorkerFile, AJournalOutgrowingTheFileIsFoldedIntoIt) {
  Worker worker;
  AppState& state = worker.fixture.state;
  const auto data_dir = state.data_dir();
  const std::string padding(2000, 'p');
  std::size_t written = 0;
  for (std::uint64_t round = 0; written < fold_floor_bytes + (1u << 20); ++round) {
    std::uint64_t change = 0;
    {
      std::lock_guard lock(state.shared->mutex);
      JobTable& jobs = state.shared->value.jobs;
      for (std::size_t i = 0; i < 100; ++i) {
        if (round == 0) {
          Job job;
          job.metadata.id = "job-" + std::to_string(i);
          job.metadata.owner = "ip:local";
          job.metadata.status = JobStatus::completed;
          job.metadata.model = "m1";
          job.metadata.engine = "standin";
          job.metadata.priority = "background";
          job.metadata.kind = "inference";
          jobs.push_back(std::move(job));
        }
        Job& job = jobs[i];
        job.metadata.created_at = round;
        job.metadata.error = padding;
        note_job_changed(state, job);
        written += padding.size();
      }
      change = last_job_change(state);
    }
    ASSERT_TRUE(worker.fixture.run(job_changes_durable(state, change)));
  }
  const auto table = [&] {
    std::lock_guard lock(state.shared->mutex);
    return table_jobs_file_text(state.shared->value.jobs);
  };
  ASSERT_TRUE(eventually([&] {
    const auto segments = job_journal_segments(data_dir);
    return jobs_file_size(data_dir) > 100 * padding.size() && (segments.empty() || segments.front() > 1);
  })) << "the journal was not folded";
  auto records = read_job_records(data_dir);
  ASSERT_TRUE(records);
  EXPECT_EQ(jobs_file_text(*records), table());
  // Changes after the fold go on in the next segment.
  std::uint64_t change = 0;
  {
    std::lock_guard lock(state.shared->mutex);
    Job& job = state.shared->value.jobs[7];
    job.metadata.result_unavailable = "RESULT_EXPIRED";
    note_job_changed(state, job);
    state.shared->value.jobs.erase(3);
    note_job_removed(state, "job-3");
    change = last_job_change(state);
  }
  ASSERT_TRUE(worker.fixture.run(job_changes_durable(state, change)));
  records = read_job_records(data_dir);
  ASSERT_TRUE(records);
  EXPECT_EQ(jobs_file_text(*records), table());
}

TEST(JobWorkerFile, AFailedWriteRefusesTheNewJobAndNothingOfItStays) {
  Worker worker;
  worker.start();
  const auto data_dir = worker.fixture.state.data_dir();
  {
    tavrin::testing::FileWritesRefused refused;
    // The job that could not be written is not kept, and the refusal says to come back.
    auto first = worker.try_submit(streamed);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), (ApiError{"STORAGE_UNAVAILABLE", 500}));
    {
      std::lock_guard lock(worker.fixture.state.shared->mutex);
      EXPECT_TRUE(worker.fixture.state.shared->value.jobs.empty());
    }
    // Nothing else was unsaved: no failure stays, and the clock of unsaved changes never ran.
    EXPECT_FALSE(job_file_state(worker.fixture.state).failure);
    EXPECT_FALSE(job_file_state(worker.fixture.state).unsaved());
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(worker.fixture.state.shutdown.cancelled()) << "a failed write alone does not stop the server";
    auto second = worker.try_submit(streamed);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), (ApiError{"STORAGE_UNAVAILABLE", 500}));
  }
  // Once files can be written, jobs are taken again, and neither refused job was ever written.
  const std::string id = worker.submit(streamed);
  EXPECT_EQ(worker.wait_finished(id).metadata.status, JobStatus::completed);
  auto records = read_job_records(data_dir);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().id, id);
  EXPECT_FALSE(worker.fixture.state.shutdown.cancelled());
}

TEST(JobWorkerFile, ChangesUnsavedPastTheLimitStopTheServerAndSayTheLimit) {
  Worker worker({}, JobWorkerTimes{50ms, 25ms, 1000ms});
  const std::string id = worker.submit(streamed);
  tavrin::testing::FileWritesRefused refused;
  {
    std::lock_guard lock(worker.fixture.state.shared->mutex);
    worker.fixture.state.shared->value.updating = true;  // nothing runs: only the file is tried
    Job* job = find_job(worker.fixture.state.shared->value.jobs, id);
    job->metadata.priority = "background";
    note_job_changed(worker.fixture.state, *job);
  }
  const auto started = std::chrono::steady_clock::now();
  worker.start();
  ASSERT_TRUE(eventually([&] { return worker.fixture.state.shutdown.cancelled(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
  EXPECT_EQ(fatal_stop_code(worker.fixture.state), "JOB_PERSIST_FAILED unsaved_limit=1s");
}

}  // namespace
