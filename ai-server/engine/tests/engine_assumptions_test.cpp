// What the server assumes of its engine, against the stand-in and against
// the real llama-server of the machine's shared engine folder alike: each case
// runs jobs through the job worker on both, the stand-in scripted to behave
// as the real engine does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/engine/start_failures.hpp"
#include "ai-server/jobs/tests/worker_fixture.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/fuse_hold.hpp"
#include "test-support/real_engine.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

class EngineAssumptions : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override {
    if (GetParam() != EngineKind::real) return;
    const auto folder = real_engine_folder();
    if (folder) return;
    if (real_engine_required()) FAIL() << folder.error();
    GTEST_SKIP() << folder.error();
  }
  bool real() const { return GetParam() == EngineKind::real; }
};

std::string chat_request_text(std::string_view content, std::string_view extra = "") {
  std::string text = json::write_compact(json::Object{
      {"model", "m1"}, {"messages", json::Array{json::Object{{"role", "user"}, {"content", content}}}}});
  if (!extra.empty()) text.insert(text.size() - 1, "," + std::string(extra));
  return text;
}

// A prompt of many tokens for either engine's count; prompts of two stems
// share no start that the engine could keep from one to the other.
std::string long_prompt(int words, std::string_view stem = "word") {
  std::string text;
  for (int i = 0; i < words; ++i) text += std::string(stem) + std::to_string(i) + " ";
  return text;
}

const json::Value& only_choice(const Job& job) { return job.result->at("choices").as_array().at(0); }

TEST_P(EngineAssumptions, StartsReadyAndIsKeptForTheSameTarget) {
  EngineFixture fixture(GetParam());
  const InferenceTarget target = fixture.target(fixture.profile("cpu", 2048));
  auto started = fixture.start(target);
  ASSERT_TRUE(started) << api_error_text(started.error());
  const auto& engine = fixture.state.engine->engine;
  const pid_t pid = engine.process->pid();
  const json::Value status = server::engine_status(engine);
  EXPECT_EQ(status.at("model"), "m1");
  EXPECT_EQ(status.at("backend"), "cpu");
  EXPECT_EQ(status.at("context"), 2048);
  ASSERT_TRUE(fixture.start(target));
  EXPECT_EQ(engine.process->pid(), pid) << "the running engine serves the same target";
}

// A chat plain and streamed: the plain answer is the engine's completion, the
// streamed one its chunks, which end with the usage the engine gives last.
TEST_P(EngineAssumptions, AnswersPlainAndStreamed) {
  Worker worker({}, {50ms, 25ms}, GetParam());
  worker.start();
  const Job plain = worker.wait_finished(worker.submit(chat_request_text("Hello there", R"("max_tokens":8)")));
  ASSERT_EQ(plain.metadata.status, JobStatus::completed) << plain.metadata.error.value_or("");
  EXPECT_EQ(plain.result->at("object"), "chat.completion");
  EXPECT_TRUE(only_choice(plain).at("message").at("content").is_string());
  EXPECT_GE(plain.result->at("usage").at("completion_tokens").to_number<std::int64_t>(), 1);

  const Job streamed = worker.wait_finished(worker.submit(chat_request_text("Hello there", R"("max_tokens":8,"stream":true)")));
  ASSERT_EQ(streamed.metadata.status, JobStatus::completed) << streamed.metadata.error.value_or("");
  const json::Array& chunks = streamed.result->at("chunks").as_array();
  ASSERT_FALSE(chunks.empty());
  std::string content;
  for (const json::Value& chunk : chunks)
    for (const json::Value& choice : chunk.at("choices").as_array())
      if (const json::Value* text = json::member(choice.at("delta"), "content"); text && text->is_string())
        content += text->as_string();
  EXPECT_FALSE(content.empty());
  std::optional<std::string> finish;
  for (const json::Value& chunk : chunks)
    for (const json::Value& choice : chunk.at("choices").as_array())
      if (const json::Value* reason = json::member(choice, "finish_reason"); reason && reason->is_string())
        finish = std::string(reason->as_string());
  EXPECT_TRUE(finish == "length" || finish == "stop") << finish.value_or("none");
}

// A client that leaves mid-answer or mid-prompt, of a plain answer or a
// streamed one, frees the engine: the next chat is answered by the same
// engine, and the abandoned answer did not run on to its end (it would have
// taken twice the decodes counted).
TEST_P(EngineAssumptions, AClientGoneMidAnswerOrMidPromptFreesTheEngine) {
  const int abandoned_tokens = 16'000;
  const struct {
    std::string name;
    std::string scenario;
    std::string request;
  } cases[] = {
      {"plain, mid-answer", R"({"chunks":16000,"chunk_interval_us":250})",
       chat_request_text("Tell me", R"("max_tokens":16000)")},
      {"streamed, mid-answer", R"({"chunks":16000,"chunk_interval_us":250})",
       chat_request_text("Tell me", R"("max_tokens":16000,"stream":true)")},
      {"plain, mid-prompt", R"({"prompt_token_us":1500,"chunks":16000,"chunk_interval_us":250})",
       chat_request_text(long_prompt(1500), R"("max_tokens":8000)")},
      {"streamed, mid-prompt", R"({"prompt_token_us":1500,"chunks":16000,"chunk_interval_us":250})",
       chat_request_text(long_prompt(1500), R"("max_tokens":8000,"stream":true)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker([](Settings& s) { s.request_timeout_seconds = 600; }, {50ms, 25ms}, GetParam(), "tiny.gguf");
    Profile profile = worker.fixture.widen_context(16384);
    profile.threads = 1;
    worker.fixture.save_profile(profile);
    worker.fixture.write_scenario(c.scenario);
    worker.start();
    ASSERT_EQ(worker.wait_finished(worker.submit(chat_request_text("Hi", R"("max_tokens":2)"))).metadata.status,
              JobStatus::completed);
    const pid_t pid = worker.engine_pid();
    const std::optional<EngineLoad> before = worker.engine_load();
    ASSERT_TRUE(before);

    const std::string left = worker.submit(c.request);
    worker.wait_for(left, [](const Job& job) { return job.metadata.status == JobStatus::running; });
    // As an openai client's AbortController after half a second.
    std::this_thread::sleep_for(500ms);
    worker.cancel(left);
    const Job next = worker.wait_finished(worker.submit(chat_request_text("Hi again", R"("max_tokens":2)")));
    EXPECT_EQ(worker.wait_finished(left).metadata.error, "REQUEST_CANCELLED");
    EXPECT_EQ(next.metadata.status, JobStatus::completed) << next.metadata.error.value_or("");
    EXPECT_EQ(worker.engine_pid(), pid) << "the engine that let the request go is kept";
    const std::optional<EngineLoad> after = worker.engine_load();
    ASSERT_TRUE(after);
    EXPECT_LT(after->decodes - before->decodes, abandoned_tokens / 2) << "the abandoned answer ran on";
  }
}

// An answer the engine refuses, as this release refuses tools on a stream
// with a 500, fails the job with the engine's message, and the engine that
// said no serves on.
TEST_P(EngineAssumptions, ARefusalLeavesTheEngineServing) {
  Worker worker({}, {50ms, 25ms}, GetParam());
  Offer model = worker.fixture.model_offer;
  model.capabilities = {"text", "tools"};
  worker.fixture.install_model(model);
  worker.fixture.write_scenario(R"({"stream_tools_status":500})");
  worker.start();
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"get_time","description":"The time",)"
      R"("parameters":{"type":"object","properties":{}}}}])";
  ASSERT_EQ(worker.wait_finished(worker.submit(chat_request_text("Hi", R"("max_tokens":2)"))).metadata.status, JobStatus::completed);
  const pid_t pid = worker.engine_pid();
  const Job refused = worker.wait_finished(worker.submit(chat_request_text("Time?", tools + R"(,"stream":true)")));
  EXPECT_EQ(refused.metadata.status, JobStatus::failed);
  EXPECT_EQ(refused.metadata.error, "ENGINE_REQUEST_REJECTED");
  EXPECT_EQ(refused.engine_refusal, "Cannot use tools with stream");
  EXPECT_EQ(worker.wait_finished(worker.submit(chat_request_text("Hi", R"("max_tokens":2)"))).metadata.status, JobStatus::completed);
  EXPECT_EQ(worker.engine_pid(), pid);
}

// The one tool of the tool cases, and the call and answer the stand-in makes
// as the real engine's tools model does.
const std::string weather_tool =
    R"("tools":[{"type":"function","function":{"name":"get_weather","description":"The weather of a city",)"
    R"("parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"],)"
    R"("additionalProperties":false}}}])";
constexpr std::string_view weather_scenario = R"({"tool_call":{"id":"","arguments":"{\"city\":\"Paris\"}"},)"
                                              R"("answer":"Sunny in Paris."})";

// The tools model (the stand-in scripted alike), with tools among its capabilities.
void install_tools_model(Worker& worker) {
  Offer model = worker.fixture.model_offer;
  model.capabilities = {"text", "tools"};
  worker.fixture.install_model(model);
  worker.fixture.write_scenario(weather_scenario);
}

// A call the engine makes with an empty id (as this release does) reaches
// the client with one of the server's.
TEST_P(EngineAssumptions, AToolCallGetsAnId) {
  Worker worker({}, {50ms, 25ms}, GetParam(), "tiny-tools.gguf");
  install_tools_model(worker);
  worker.start();
  const Job called = worker.wait_finished(
      worker.submit(chat_request_text("What is the weather in Paris?", weather_tool + R"(,"tool_choice":"required","max_tokens":64)")));
  ASSERT_EQ(called.metadata.status, JobStatus::completed) << called.metadata.error.value_or("");
  const json::Value& message = only_choice(called).at("message");
  ASSERT_TRUE(json::member(message, "tool_calls")) << json::write_compact(message);
  const json::Value& call = message.at("tool_calls").as_array().at(0);
  EXPECT_EQ(call.at("function").at("name"), "get_weather");
  const auto arguments = json::parse_value(call.at("function").at("arguments").as_string());
  ASSERT_TRUE(arguments) << json::write_compact(call);
  EXPECT_EQ(*arguments, json::Value(json::Object{{"city", "Paris"}}));
  EXPECT_FALSE(call.at("id").as_string().empty());
}

// A whole tool loop as a client runs it: the engine calls the tool, the
// client sends the call back (its content null) with the tool's answer, and
// the engine answers in words and stops.
TEST_P(EngineAssumptions, AToolLoopEndsInTheAnswer) {
  Worker worker({}, {50ms, 25ms}, GetParam(), "tiny-tools.gguf");
  install_tools_model(worker);
  worker.start();
  const json::Value question = json::Object{{"role", "user"}, {"content", "What is the weather in Paris?"}};
  const auto ask = [&](json::Array messages) {
    std::string text = json::write_compact(json::Object{{"model", "m1"}, {"messages", std::move(messages)}});
    text.insert(text.size() - 1, "," + weather_tool + R"(,"max_tokens":16)");
    return worker.wait_finished(worker.submit(text));
  };
  const Job called = ask(json::Array{question});
  ASSERT_EQ(called.metadata.status, JobStatus::completed) << called.metadata.error.value_or("");
  EXPECT_EQ(only_choice(called).at("finish_reason"), "tool_calls");
  const json::Value* calls = json::member(only_choice(called).at("message"), "tool_calls");
  ASSERT_TRUE(calls) << json::write_compact(only_choice(called));
  const json::Value& call = calls->as_array().at(0);
  const Job answered = ask(json::Array{
      question,
      json::Object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", *calls}},
      json::Object{{"role", "tool"}, {"tool_call_id", call.at("id")}, {"content", "sunny, 24 degrees"}},
  });
  ASSERT_EQ(answered.metadata.status, JobStatus::completed) << answered.metadata.error.value_or("");
  EXPECT_EQ(only_choice(answered).at("finish_reason"), "stop");
  EXPECT_EQ(only_choice(answered).at("message").at("content"), "Sunny in Paris.");
}

// The window is counted with the engine's own template and tokenizer: a
// request whose prompt, limit and margin do not fit is refused before the
// engine is asked to answer, and the engine stays.
TEST_P(EngineAssumptions, AnAnswerThatCannotFitTheContextIsRefusedAndTheEngineStays) {
  Worker worker({}, {50ms, 25ms}, GetParam());
  worker.fixture.save_profile(worker.fixture.profile("cpu", 2048));
  worker.start();
  // A prompt of 10 to 40 tokens by either count: 1,800 fit beside it, 1,950 do not.
  const Job fits = worker.wait_finished(worker.submit(chat_request_text("Hello there, how are you?", R"("max_tokens":1800)")));
  ASSERT_EQ(fits.metadata.status, JobStatus::completed) << fits.metadata.error.value_or("");
  const pid_t pid = worker.engine_pid();
  const Job over = worker.wait_finished(worker.submit(chat_request_text("Hello there, how are you?", R"("max_tokens":1950)")));
  EXPECT_EQ(over.metadata.status, JobStatus::failed);
  EXPECT_EQ(over.metadata.error, "CONTEXT_EXCEEDED");
  const Job whole_prompt = worker.wait_finished(worker.submit(chat_request_text(long_prompt(1500))));
  EXPECT_EQ(whole_prompt.metadata.error, "CONTEXT_EXCEEDED") << "a prompt larger than the window";
  EXPECT_EQ(worker.engine_pid(), pid);
}

// The installed executable made a shell script that runs the engine's own
// (which then lies beside it) through `launcher`, and waits for it.
void start_engine_through(EngineFixture& fixture, std::string_view launcher) {
  const std::filesystem::path executable = fixture.engine_dir / "runtime" / "llama-server";
  const std::filesystem::path inner = fixture.engine_dir / "runtime" / "llama-server.inner";
  std::filesystem::rename(executable, inner);
  std::ofstream(executable) << "#!/bin/sh\n" << launcher << " \"$(dirname \"$0\")/llama-server.inner\" \"$@\"\n";
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  fixture.engine_offer.artifacts = {artifact_of(fixture.engine_dir, "runtime/llama-server"),
                                    artifact_of(fixture.engine_dir, "runtime/llama-server.inner")};
  fixture.install_model(fixture.model_offer);
}

// One decode longer than the progress limit (a long prompt in one batch on
// one thread), during which the engine's metrics wait: its process computes,
// and the answer comes from the same engine. So too where the engine
// computes in a descendant of the process the server started: a wrapper that
// does not exec it, or one that starts it in a PID namespace of its own. The
// long prompt is sized from the time the engine took to read a short one, to
// some eight progress limits of reading as if that time grew with the square
// of the length (the real engine's attention; the stand-in's, linear, still
// reads for some three limits), and its read is checked to have outlasted the
// limit: on a fast machine a prompt of a fixed length would test nothing.
TEST_P(EngineAssumptions, ALongDecodeIsNoStall) {
  const auto progress_limit = 500ms;
  std::vector<std::pair<std::string, std::string>> launchers = {{"as installed", ""},
                                                                {"a shell that waits for it", "/usr/bin/env"}};
  if (::geteuid() == 0) launchers.emplace_back("another PID namespace", "/usr/bin/unshare -p -f --kill-child");
  for (const auto& [name, launcher] : launchers) {
    SCOPED_TRACE(name);
    Worker worker([](Settings& s) { s.request_timeout_seconds = 600; }, {50ms, 25ms}, GetParam());
    worker.fixture.state.engine->times.quiet_limit = 100ms;
    worker.fixture.state.engine->times.progress_limit = progress_limit;
    Profile profile = worker.fixture.widen_context(16384);
    if (!launcher.empty()) start_engine_through(worker.fixture, launcher);
    profile.threads = 1;
    profile.batch = 8192;
    worker.fixture.save_profile(profile);
    worker.fixture.write_scenario(R"({"prompt_token_us":1000,"chunks":2})");
    worker.start();
    const Job first = worker.wait_finished(worker.submit(chat_request_text("Hi", R"("max_tokens":2)")));
    ASSERT_EQ(first.metadata.status, JobStatus::completed) << first.metadata.error.value_or("");
    const pid_t pid = worker.engine_pid();
    const auto timed = [&](const std::string& request) {
      const auto start = std::chrono::steady_clock::now();
      Job job = worker.wait_finished(worker.submit(request));
      return std::pair{std::move(job), std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)};
    };
    const int sample = 300;
    const auto [paced, pace] = timed(chat_request_text(long_prompt(sample, "part"), R"("max_tokens":2)"));
    ASSERT_EQ(paced.metadata.status, JobStatus::completed) << paced.metadata.error.value_or("");
    // At most some 14,000 tokens of the real engine's count, within its window.
    const double scale = std::sqrt(8.0 * static_cast<double>(progress_limit.count()) / pace.count());
    const int words = std::clamp(static_cast<int>(sample * scale), sample, 2800);
    const auto [read, took] = timed(chat_request_text(long_prompt(words), R"("max_tokens":2,"stream":true)"));
    EXPECT_EQ(read.metadata.status, JobStatus::completed) << read.metadata.error.value_or("");
    EXPECT_EQ(worker.engine_pid(), pid);
    EXPECT_GT(took.count(), static_cast<double>(progress_limit.count()))
        << words << " words were read in " << took.count() << " ms, within the progress limit: the case showed nothing";
  }
}

// The installed executable made a shell script that runs the engine's own
// (which then lies beside it) with `model` in place of its --model file.
void start_engine_on(EngineFixture& fixture, const std::filesystem::path& model) {
  const std::filesystem::path executable = fixture.engine_dir / "runtime" / "llama-server";
  const std::filesystem::path inner = fixture.engine_dir / "runtime" / "llama-server.inner";
  std::filesystem::rename(executable, inner);
  std::ofstream(executable) << "#!/bin/sh\n"
                               "next=\n"
                               "for a; do\n"
                               "  shift\n"
                               "  if [ -n \"$next\" ]; then next=; set -- \"$@\" '" << model.string() << "'; continue; fi\n"
                               "  [ \"$a\" = --model ] && next=1\n"
                               "  set -- \"$@\" \"$a\"\n"
                               "done\n"
                               "exec \"$(dirname \"$0\")/llama-server.inner\" \"$@\"\n";
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  fixture.engine_offer.artifacts = {artifact_of(fixture.engine_dir, "runtime/llama-server"),
                                    artifact_of(fixture.engine_dir, "runtime/llama-server.inner")};
  fixture.install_model(fixture.model_offer);
}

// A decode that waits on reads of its mapped model, the model's pages dropped
// and each read answered a while after the one before (a slow disk), uses
// next to no CPU, its thread waiting in the kernel, for twice the progress
// limit and more: it is not cut while the reads go on, before the engine's
// rates are known and once they are (the rates, measured from memory, do not
// bound a decode that waits on the disk). The stand-in reads its mapped
// model in every decode, as the engine's CPU backend reads its weights.
TEST_P(EngineAssumptions, ADecodeThatWaitsOnItsModelsReadsIsNoStall) {
  if (::geteuid() != 0) GTEST_SKIP() << "a FUSE mount of the test's own needs root";
  const struct {
    std::string name;
    std::string first;  // the request before the model's pages are dropped
  } cases[] = {
      {"before its rates are known", chat_request_text("Hi", R"("max_tokens":2)")},
      // A second of prompt and of answer at least, on either engine.
      {"once its rates are known", chat_request_text(long_prompt(1600), R"("max_tokens":3000)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Worker worker([](Settings& s) { s.request_timeout_seconds = 600; }, {50ms, 25ms}, GetParam(), "tiny.gguf");
    worker.fixture.state.engine->times.quiet_limit = 100ms;
    worker.fixture.state.engine->times.progress_limit = 1s;
    Profile profile = worker.fixture.widen_context(16384);
    profile.threads = 1;
    profile.batch = 8192;
    worker.fixture.save_profile(profile);
    platform::testing::TempDir folder;
    std::filesystem::path weights = worker.fixture.model_dir / "model.gguf";
    if (!real()) {
      weights = folder.path() / "weights";
      std::ofstream(weights, std::ios::binary) << std::string(std::size_t{2} << 20, 'w');
    }
    FuseHold disk(folder.path() / "disk", weights);
    ASSERT_TRUE(disk.mounted()) << disk.failure();
    start_engine_on(worker.fixture, disk.slow_file());
    worker.fixture.write_scenario(R"({"page_model":true,"prompt_token_us":1000,"chunks":50,"chunk_interval_ms":25})");
    worker.start();
    const Job first = worker.wait_finished(worker.submit(c.first));
    ASSERT_EQ(first.metadata.status, JobStatus::completed) << first.metadata.error.value_or("");
    const pid_t pid = worker.engine_pid();

    // Six seconds for the whole file a page a read: a decode reads half of
    // the engine's model at least, all of the stand-in's.
    const auto pages = std::filesystem::file_size(weights) / static_cast<std::uintmax_t>(::sysconf(_SC_PAGESIZE));
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(6s) / std::max<std::uintmax_t>(1, pages);
    disk.set_read_delay(delay);
    disk.drop_pages();
    const std::uint64_t reads_before = disk.slow_reads();
    const Job paged =
        worker.wait_finished(worker.submit(chat_request_text("Hi again", R"("max_tokens":3,"stream":true)")));
    EXPECT_EQ(paged.metadata.status, JobStatus::completed) << paged.metadata.error.value_or("");
    EXPECT_EQ(worker.engine_pid(), pid);
    // One read answered a delay after the one before: the decode waited at
    // least this long on them.
    const auto waited = (disk.slow_reads() - reads_before) * delay;
    EXPECT_GE(waited, 2 * worker.fixture.state.engine->times.progress_limit) << disk.slow_reads() - reads_before;
  }
}

// An engine stopped by SIGSTOP where it runs in its job, a child of the
// wrapper the server started, is stopped as one started alone is: the
// request ends as a stall once the quiet limit has passed, long before the
// progress limit, and a new engine serves the next.
TEST(EngineBehindAWrapper, StoppedIsAStall) {
  Worker worker([](Settings& s) { s.request_timeout_seconds = 600; });
  worker.fixture.state.engine->times.quiet_limit = 50ms;
  worker.fixture.state.engine->times.progress_limit = 60s;
  start_engine_through(worker.fixture, "/usr/bin/env");
  worker.fixture.write_scenario(R"({"chunks":40,"chunk_interval_ms":100})");
  worker.start();
  const std::string id = worker.submit(chat_request_text("Hi", R"("stream":true)"));
  worker.wait_for(id, [](const Job& job) { return !job.output.empty(); });
  // The engine's own pid, as it recorded it: a child of the wrapper.
  const auto pid = static_cast<pid_t>(worker.fixture.starts().back().at("pid").to_number<std::int64_t>());
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  EXPECT_EQ(worker.wait_finished(id).metadata.error, "ENGINE_STALLED");
  EXPECT_EQ(worker.wait_finished(worker.submit(chat_request_text("Hi"))).metadata.status, JobStatus::completed);
  EXPECT_EQ(worker.fixture.starts().size(), 2u);
}

// SIGTERM, as a stop of the whole service sends it to every process, ends
// the engine (this release by SIGABRT, 134 in a shell's words); the next
// chat starts a new one.
TEST_P(EngineAssumptions, AnEngineEndedBySigtermIsReplaced) {
  Worker worker({}, {50ms, 25ms}, GetParam());
  worker.start();
  ASSERT_EQ(worker.wait_finished(worker.submit(chat_request_text("Hi", R"("max_tokens":2)"))).metadata.status, JobStatus::completed);
  const pid_t pid = worker.engine_pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const auto status = worker.fixture.run([&]() -> boost::asio::awaitable<std::optional<platform::ExitStatus>> {
    auto slot = co_await worker.fixture.state.engine->mutex->lock();
    auto exit = co_await platform::async_wait_exit(*worker.fixture.state.engine->engine.process);
    co_return exit ? std::optional(*exit) : std::nullopt;
  }());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (platform::ExitStatus{0, SIGABRT}));
  const Job next = worker.wait_finished(worker.submit(chat_request_text("Hi again", R"("max_tokens":2)")));
  EXPECT_EQ(next.metadata.status, JobStatus::completed) << next.metadata.error.value_or("");
  EXPECT_NE(worker.engine_pid(), pid);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineAssumptions, ::testing::Values(EngineKind::standin, EngineKind::real),
                         [](const auto& info) { return engine_kind_name(info.param); });

}  // namespace
}  // namespace tavrin::testing
