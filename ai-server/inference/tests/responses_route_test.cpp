// The Responses routes over loopback, in process: the router of a state with
// the stand-in engine installed, and the job worker when a test runs it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <mutex>
#include <thread>

#include "ai-core/config/security_record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/inference/open_request_guard.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/jobs/job_worker.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tests/file_writes_refused.hpp"
#include "ai-server/tests/json_support.hpp"
#include "ai-server/tests/kept_job_records.hpp"

using namespace tavrin;
using namespace tavrin::server;
using namespace std::chrono_literals;
using tavrin::testing::CurlResult;

namespace {

using tavrin::testing::parse_json;

// Holds one fixture state, its server and, only when asked for, the worker that runs jobs. A test
// without run_worker keeps its jobs queued, which the tests of leaving clients and of the limits
// depend on.
class Routes {
 public:
  // `prepare` changes the state before the router takes it.
  explicit Routes(const std::function<void(AppState&)>& prepare = {}) {
    if (prepare) prepare(fixture.state);
    server.emplace(build_router(fixture.state));
  }
  // The server goes first, so that no request arrives while the worker is being stopped. The
  // cancel comes before the raise, so that a worker woken from waiting finds the shutdown already
  // set. The join is needed because destroying a thread that is still joinable ends the whole
  // program.
  ~Routes() {
    server.reset();
    if (worker_thread.joinable()) {
      platform::ShutdownToken token = fixture.state.shutdown;
      token.cancel();
      fixture.state.job_wake->raise();
      worker_thread.join();
    }
  }

  void run_worker() {
    // The worker has its own io_context, made and run on this thread. run() returns once the
    // worker's coroutine has finished and nothing is left to do, and that is what lets the
    // destructor's join return.
    worker_thread = std::thread([this] {
      asio_io.emplace();
      boost::asio::co_spawn(*asio_io, run_job_worker(fixture.state), boost::asio::detached);
      asio_io->run();
    });
  }

  // curl's --data-binary sends the body byte for byte, where its plain data option would strip
  // line breaks when reading from a file. Each extra header is given as a pair of arguments.
  CurlResult post(const std::string& path, const std::string& body, const std::vector<std::string>& headers = {}) {
    std::vector<std::string> args{"-X", "POST", "-H", "content-type: application/json", "--data-binary", body};
    for (const auto& header : headers) args.insert(args.end(), {"-H", header});
    args.push_back(server->url(path));
    return tavrin::testing::run_curl(args);
  }

  // Returns a copy made under the lock, so a test can look through it freely while the server and
  // the worker go on changing the real table.
  JobTable jobs() {
    std::lock_guard lock(fixture.state.shared->mutex);
    return fixture.state.shared->value.jobs;
  }

  // Waits until `done` holds for the job table; false when it did not in time.
  bool wait(const std::function<bool(const JobTable&)>& done, std::chrono::milliseconds timeout = 10s) {
    return tavrin::testing::wait_for_jobs(fixture.state, done, timeout);
  }

  // Not under the shared-data lock: the open requests are locked before it.
  bool wait_open_requests(std::uint64_t count, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Asks again every 10 ms until the deadline. The count must be met exactly, so a test that
      // waits for 1 is not satisfied by 2.
      if (open_requests() == count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::uint64_t open_requests() {
    // The open requests have a mutex of their own, apart from that of the shared data. The map
    // counts by id, and the sum over its entries is the total that the overall limit looks at.
    std::lock_guard lock(fixture.state.response_transports->mutex);
    std::uint64_t sum = 0;
    for (const auto& [id, count] : fixture.state.response_transports->open) sum += count;
    return sum;
  }

  // Declared first and so destroyed last: the server and the worker both use the state that it
  // holds.
  tavrin::testing::EngineFixture fixture;
  std::optional<tavrin::testing::LocalServer> server;
  std::optional<boost::asio::io_context> asio_io;
  std::thread worker_thread;
};

const std::string hello = R"({"model":"m1","store":false,"input":"hi"})";

// The name has to be given in lower case, since only the received key is lowered for the
// comparison. The first match wins, and an absent header gives nullopt, which differs from a
// header with empty text.
std::optional<std::string> header_if_any(const CurlResult& result, std::string_view name) {
  for (const auto& [key, text] : result.headers)
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          // std::tolower is undefined for negative values other than EOF, and a plain char may be
          // negative, so the character is made unsigned first.
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      return text;
  return std::nullopt;
}

TEST(ResponsesRoute, PlainAnswerWithItsHeaders) {
  Routes routes;
  routes.fixture.write_scenario(R"({"answer":"Hello there","chunks":2})");
  routes.run_worker();
  const CurlResult answer = routes.post("/v1/responses", hello);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json::Value object = parse_json(answer.body);
  // The keys are compared as a list, so their order is part of the check as well as their
  // presence.
  EXPECT_EQ(keys_of(object),
            (std::vector<std::string>{"id", "object", "created_at", "status", "error", "incomplete_details", "instructions",
                                      "model", "output", "parallel_tool_calls", "store", "previous_response_id",
                                      "reasoning", "text", "tools", "tool_choice", "temperature", "top_p",
                                      "max_output_tokens", "metadata", "usage"}));
  // Skips the five characters in front of the job's id. The rest must return in the message's id,
  // as "msg_" and the same id, and in the job header, so a client can tie the three together.
  const std::string id(object.at("id").as_string().subview(5));
  EXPECT_EQ(object.at("output").at(0).at("id").as_string(), "msg_" + id);
  EXPECT_EQ(object.at("output").at(0).at("content").at(0).at("text"), "Hello there");
  const auto header = [&](std::string_view name) { return header_if_any(answer, name); };
  EXPECT_EQ(header("x-tavrin-job-id"), id);
  EXPECT_EQ(header("x-tavrin-model-fingerprint").value_or("").size(), 64u);
  // False here means that the header is there and has text; an absent one counts as empty and
  // fails.
  EXPECT_EQ(header("x-job-receipt").value_or("").empty(), false);
  EXPECT_EQ(routes.open_requests(), 0u) << "the guard is released with the answer";
}

}  // namespace

namespace {

// Data stays null for a block without a data line, such as a keep-alive comment, and the name
// stays empty for chat events, which have no event line.
struct SseEvent {
  std::string name;
  json::Value data;
};

// Cuts the body at blank lines and each block at its line ends. For example "event: a", "data: {}"
// and a blank line give one event named "a" with an empty object as its data.
std::vector<SseEvent> sse_events(std::string_view body) {
  std::vector<SseEvent> events;
  while (!body.empty()) {
    const auto end = body.find("\n\n");
    std::string_view block = body.substr(0, end);
    // Without a closing blank line the rest of the body is the last block, and the view is emptied
    // so that the loop ends.
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 2);
    SseEvent event;
    while (!block.empty()) {
      const auto line_end = block.find('\n');
      const std::string_view line = block.substr(0, line_end);
      block.remove_prefix(line_end == std::string_view::npos ? block.size() : line_end + 1);
      // Seven and six are the lengths of the two prefixes with their space. Other lines, such as
      // comments that begin with a colon, are passed over; each event is expected to have its JSON
      // on a single data line.
      if (line.starts_with("event: ")) event.name = line.substr(7);
      if (line.starts_with("data: ")) event.data = parse_json(line.substr(6));
    }
    events.push_back(std::move(event));
  }
  return events;
}

TEST(ResponsesRoute, StreamIsNumberedAndEndsWithTheCompletedResponse) {
  Routes routes;
  routes.fixture.write_scenario(R"({"answer":"one two","chunks":2})");
  routes.run_worker();
  const CurlResult answer = routes.post("/v1/responses", R"({"model":"m1","store":false,"input":"hi","stream":true})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(header_if_any(answer, "content-type"), "text/event-stream");
  // The chat API closes a stream with this marker, but a Responses stream ends with its last event
  // instead.
  EXPECT_EQ(answer.body.find("[DONE]"), std::string::npos);
  EXPECT_TRUE(header_if_any(answer, "x-tavrin-job-id"));
  const auto events = sse_events(answer.body);
  // The checks below index the first two events and the last one, so a body that is too short has
  // to stop the test here.
  ASSERT_GE(events.size(), 4u) << answer.body;
  std::string deltas;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Numbers start at 0 and have no gaps, so a client can notice a lost event. The event line and
    // the type in the data must also name the same thing.
    EXPECT_EQ(events[i].data.at("sequence_number"), i);
    EXPECT_EQ(events[i].name, events[i].data.at("type").as_string());
    if (events[i].name == "response.output_text.delta") deltas += events[i].data.at("delta").as_string();
  }
  EXPECT_EQ(events[0].name, "response.created");
  EXPECT_EQ(events[0].data.at("response").at("status"), "in_progress");
  EXPECT_EQ(events[1].name, "response.in_progress");
  EXPECT_EQ(events.back().name, "response.completed");
  EXPECT_EQ(deltas, "one two");
  // The closing event repeats the whole text, which must agree with what the deltas added up to.
  EXPECT_EQ(events.back().data.at("response").at("output").at(0).at("content").at(0).at("text"), "one two");
  EXPECT_EQ(routes.open_requests(), 0u);
}

// 6,000 deltas of four bytes each, each its own chunk of the engine's: a
// streamed answer is as long as the same answer unstreamed, over either route
// (each request names room for it: the engine cuts an answer at its limit).
TEST(ResponsesRoute, ALongStreamedAnswerArrivesWhole) {
  std::string answer;
  for (int i = 0; i < 6000; ++i) {
    // Every number is padded to four digits, from "0000" to "5999", which makes 24,000 bytes in
    // all. As no two pieces are alike, a lost, doubled or swapped one shows in the comparison. The
    // remainder keeps the number within four digits, as the padding needs.
    const std::string number = std::to_string(i % 10000);
    answer += std::string(4 - number.size(), '0') + number;
  }
  Routes routes;
  routes.fixture.write_scenario(R"({"answer":")" + answer + R"(","chunks":6000})");
  routes.run_worker();

  const CurlResult chat = routes.post(
      "/v1/chat/completions",
      R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":6000})");
  ASSERT_EQ(chat.status, 200u) << chat.body.substr(0, 300);
  std::string chat_text;
  std::size_t deltas = 0;
  // The marker is not JSON and would fail in the parser, so it has to be cut off first. It is 14
  // characters long with its two line breaks, and this assertion makes sure that just those are
  // removed.
  ASSERT_TRUE(chat.body.ends_with("data: [DONE]\n\n"));
  for (const SseEvent& event : sse_events(chat.body.substr(0, chat.body.size() - 14))) {
    if (event.data.is_null()) continue;  // a keep-alive
    // An error sent inside the stream is reported with its text, and reading goes on, so the
    // checks after the loop still show how much had arrived.
    if (event.data.as_object().contains("error")) {
      ADD_FAILURE() << json::write_compact(event.data);
      continue;
    }
    for (const json::Value& choice : event.data.at("choices").as_array())
      if (const auto* content = choice.at("delta").as_object().if_contains("content"); content && content->is_string()) {
        // Only deltas with text are counted. Chunks that carry just a role or a finish reason
        // would otherwise push the count past 6000.
        chat_text += content->as_string();
        ++deltas;
      }
  }
  // The count shows that the chunks are passed on one by one; the text alone would also agree if
  // some had been joined on the way.
  EXPECT_EQ(deltas, 6000u);
  EXPECT_EQ(chat_text, answer);

  const CurlResult streamed = routes.post(
      "/v1/responses", R"({"model":"m1","store":false,"input":"hi","stream":true,"max_output_tokens":6000})");
  ASSERT_EQ(streamed.status, 200u) << streamed.body.substr(0, 300);
  const auto events = sse_events(streamed.body);
  std::string response_text;
  for (const SseEvent& event : events) {
    // Checked for each event, so that a stream cut off by a failure is named as such and not seen
    // merely as a text that is too short.
    EXPECT_NE(event.name, "response.failed");
    if (event.name == "response.output_text.delta") response_text += event.data.at("delta").as_string();
  }
  EXPECT_EQ(response_text, answer);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "response.completed");
  EXPECT_EQ(events.back().data.at("response").at("output").at(0).at("content").at(0).at("text").as_string(), answer);
}

TEST(ResponsesRoute, EngineFailureEndsTheStreamAndAReplayFindsNoResult) {
  Routes routes;
  // The first chunk is good and carries "par", so the answer has begun when the second one comes.
  // That one holds two choices with the same index, which the stream reader rejects as
  // INVALID_ENGINE_STREAM.
  routes.fixture.write_scenario(
      R"({"stream_pieces":["data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"par\"}}]}\n\n",)"
      R"("data: {\"choices\":[{\"index\":0,\"delta\":{}},{\"index\":0,\"delta\":{}}]}\n\n"]})");
  routes.run_worker();
  const std::vector<std::string> key{"idempotency-key: once"};
  const CurlResult streamed =
      routes.post("/v1/responses", R"({"model":"m1","store":false,"input":"hi","stream":true})", key);
  // The status was sent before the engine failed and stays 200. The failure can reach the client
  // only as the last event of the stream.
  ASSERT_EQ(streamed.status, 200u) << streamed.body;
  const auto events = sse_events(streamed.body);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "response.failed");
  EXPECT_EQ(json::write_compact(events.back().data.at("response").at("error")),
            R"({"code":"INVALID_ENGINE_STREAM","message":"Inference failed"})");
  EXPECT_EQ(events.back().data.at("response").at("status"), "failed");

  for (const char* body : {R"({"model":"m1","store":false,"input":"hi","stream":true})"}) {
    // The same key and body name the job that has already failed. The replay does not run it
    // again: it is told that there is no result, now with a proper error status because nothing
    // has been streamed yet.
    const CurlResult replay = routes.post("/v1/responses", body, key);
    EXPECT_EQ(replay.status, 503u) << replay.body;
    EXPECT_EQ(code_of(replay), "RESULT_UNAVAILABLE");
    EXPECT_FALSE(header_if_any(replay, "x-tavrin-job-id")) << "failures carry no job headers";
  }
}

// What a start would read shows the cancel: it is written a moment after the table shows it.
void expect_cancelled_and_saved(Routes& routes) {
  // Reads the first job without looking whether there is one, so callers must have waited until
  // the table shows its cancellation.
  EXPECT_EQ(routes.jobs()[0].metadata.error, "REQUEST_CANCELLED");
  // Reads the records afresh from the data directory and asks for exactly one, which must be
  // cancelled; the state in memory plays no part in this.
  const auto saved_cancelled = [&] {
    auto records = read_job_records(routes.fixture.state.data_dir());
    return records && records->size() == 1 && records->front().status == JobStatus::cancelled;
  };
  // At most 500 tries of 10 ms, about five seconds, after which the expectation below reports the
  // failure.
  for (int i = 0; i < 500 && !saved_cancelled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(saved_cancelled());
  EXPECT_EQ(routes.open_requests(), 0u);
}

// submit_response_job, whose refusal fails the test.
boost::asio::awaitable<std::optional<GuardedSubmission>> guarded_submission(const AppState& state, HttpRequest headers,
                                                                           Auth auth, Submission submission) {
  // The headers, caller and submission are parameters by value, so they live in this coroutine's
  // frame for as long as the submission runs. The state is only referred to and has to outlive it.
  auto submitting = submit_response_job(state, headers, auth, submission);
  auto submitted = co_await std::move(submitting);
  if (!submitted) {
    // GoogleTest's fatal assertions return with a plain return, which a coroutine may not contain,
    // so the failure is recorded and the empty result tells the caller.
    ADD_FAILURE() << submitted.error().code;
    co_return std::nullopt;
  }
  // The result carries the guard that counts as an open request. The caller must hold on to it for
  // as long as the request is to stay open.
  co_return std::move(*submitted);
}

// An empty table gives false, so this can be polled before the job has been accepted.
bool first_job_cancelled(const JobTable& jobs) { return !jobs.empty() && jobs[0].metadata.status == JobStatus::cancelled; }

// An interactive request of either API, streamed or not.
struct Asked {
  std::string path;
  std::string body;
};

const std::string streamed_hello = R"({"model":"m1","store":false,"input":"hi","stream":true})";
const std::string chat_hello = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
const std::string streamed_chat_hello = R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true})";
// Copies the strings above, which are initialized in the order they are written in this file, so
// this array has to stay below them.
const Asked interactive[] = {{"/v1/responses", hello},
                             {"/v1/responses", streamed_hello},
                             {"/v1/chat/completions", chat_hello},
                             {"/v1/chat/completions", streamed_chat_hello}};

// curl's connection ends while the job waits in the queue (no worker runs).
void close_while_queued(const Asked& asked, const std::string& protocol) {
  Routes routes;
  tavrin::testing::CurlStream client({protocol, "-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                      asked.body, routes.server->url(asked.path)});
  // The job must be in the table before the client leaves, or there would be nothing to cancel.
  ASSERT_TRUE(routes.wait([](const JobTable& jobs) { return jobs.size() == 1; }));
  // Only the Responses API counts its open requests. There the count has to be up as well before
  // the connection is closed, so that the later check for zero proves a release.
  if (asked.path == "/v1/responses") ASSERT_TRUE(routes.wait_open_requests(1));
  client.stop();
  // A failed assertion leaves only this function, and the caller goes on with its next
  // combination; the message therefore names the protocol, path and body.
  ASSERT_TRUE(routes.wait(first_job_cancelled)) << protocol << " " << asked.path << " " << asked.body;
  expect_cancelled_and_saved(routes);
}

// Chat completions as Responses: a client that leaves takes its job with it,
// so that the engine stops working for nobody.
TEST(ResponsesRoute, ClosingTheConnectionCancelsTheQueuedJob) {
  // Two protocols and four requests make eight runs, each with a server and data directory of its
  // own. The second option makes curl speak HTTP/2 from the first byte, without asking for an
  // upgrade.
  for (const char* protocol : {"--http1.1", "--http2-prior-knowledge"})
    for (const Asked& asked : interactive) close_while_queued(asked, protocol);
}

// Over HTTP/2 the client resets the request's stream while its job waits in
// the queue; the connection stays open and serves the next request.
void reset_while_queued(const Asked& asked) {
  Routes routes;
  tavrin::testing::Http2Client client(routes.server->port());
  ASSERT_GE(client.fd, 0);
  // The client reads and writes its socket only while it is pumped, so a wait that just slept
  // would leave the request or the reset unsent. The condition is asked once more at the end,
  // since the last pump may have fulfilled it.
  const auto pump_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline)
      if (!client.pump(20ms)) break;
    return done();
  };
  const std::int32_t stream = client.request("POST", asked.path, {{"content-type", "application/json"}}, asked.body);
  const bool counted = asked.path == "/v1/responses";
  // A chat request is expected to add no open request, so for it the count stays 0 and the job
  // alone shows that the request arrived.
  ASSERT_TRUE(pump_until([&] { return routes.open_requests() == (counted ? 1u : 0u) && routes.jobs().size() == 1; }))
      << asked.body;
  // The request is still waiting for its answer, so what follows cancels a live stream and not one
  // that has already closed.
  EXPECT_FALSE(client.answers[stream].ended);
  client.reset(stream);
  ASSERT_TRUE(pump_until([&] { return first_job_cancelled(routes.jobs()); })) << asked.body;
  expect_cancelled_and_saved(routes);

  // A new stream on the same connection. It must be answered with neither a goaway nor a close
  // from the server, which shows that the reset ended only its own stream.
  const std::int32_t health = client.request("GET", "/health", {});
  ASSERT_TRUE(client.run(10s)) << "the connection must outlive the reset";
  EXPECT_EQ(client.answers[health].status, 200u);
  EXPECT_FALSE(client.goaway);
  EXPECT_FALSE(client.server_closed);
}

TEST(ResponsesRoute, AResetStreamCancelsTheQueuedJob) {
  for (const Asked& asked : interactive) reset_while_queued(asked);
}

// The cancellation stands in memory; a job file that cannot be written is
// tried again later and does not stop the server.
TEST(ResponsesRoute, AFailedSaveWhenTheClientLeavesIsKeptForLater) {
  Routes routes;
  tavrin::testing::CurlStream client({"-X", "POST", "-H", "content-type: application/json", "--data-binary", hello,
                                      routes.server->url("/v1/responses")});
  ASSERT_TRUE(routes.wait([](const JobTable& jobs) { return jobs.size() == 1; }));
  ASSERT_TRUE(routes.wait_open_requests(1));
  // A chat runs before its record is written; one that never was is set
  // aside with its later lines when writes fail, and nothing stays unsaved.
  ASSERT_TRUE(routes.wait([&](const JobTable&) { return !job_file_state(routes.fixture.state).unsaved(); }));
  {
    // Files cannot be written while this object lives. The block ends it, and the later checks
    // rely on writing being possible again from there.
    tavrin::testing::FileWritesRefused refused;
    client.stop();
    ASSERT_TRUE(routes.wait(first_job_cancelled));
    // The request is released although the save fails; the count of open requests does not wait
    // for the disk.
    EXPECT_EQ(routes.open_requests(), 0u);
    // The write comes a moment after the table shows the cancel.
    ASSERT_TRUE(routes.wait([&](const JobTable&) { return job_file_state(routes.fixture.state).failure.has_value(); }));
    // A failed job write is kept as a state that a later try can clear. It must neither set a
    // fatal stop code nor begin a shutdown, or the cancellation in memory would be lost with the
    // process.
    EXPECT_EQ(fatal_stop_code(routes.fixture.state), std::nullopt);
    EXPECT_FALSE(routes.fixture.state.shutdown.cancelled());
    const JobFileState saved = job_file_state(routes.fixture.state);
    // Both are checked: the change still waits to be written, and the reason it could not be is on
    // record.
    EXPECT_TRUE(saved.unsaved());
    EXPECT_EQ(saved.failure, (ApiError{"STORAGE_UNAVAILABLE", 500}));
  }
  // Once files can be written again, a later try makes the cancel durable;
  // the writer clears its failure a moment after the bytes are on disk.
  expect_cancelled_and_saved(routes);
  EXPECT_TRUE(routes.wait([&](const JobTable&) { return !job_file_state(routes.fixture.state).failure; }));
}

TEST(ResponsesRoute, OpenRequestLimits) {
  Routes routes;
  {
    std::lock_guard lock(routes.fixture.state.response_transports->mutex);
    // 100 and 28 make 128, which fills the limit over all jobs. The counts are set directly, so no
    // real connections are needed, and both routes are refused because they share the one total.
    routes.fixture.state.response_transports->open = {{"a", 100}, {"b", 28}};
  }
  for (const char* path : {"/v1/responses", "/v1/responses/input_tokens"}) {
    const CurlResult refused = routes.post(path, hello);
    EXPECT_EQ(refused.status, 429u) << path;
    EXPECT_EQ(code_of(refused), "RESPONSE_TRANSPORT_LIMIT");
    EXPECT_NE(refused.body.find("rate_limit_error"), std::string::npos);
  }
  // The limit must be looked at before a job is made, or refused requests would fill the queue.
  EXPECT_TRUE(routes.jobs().empty()) << "no job at the limit";
  routes.fixture.state.response_transports->open.clear();

  // Eight open replays of one job; the ninth is refused though its submission was accepted.
  HttpRequest headers = tavrin::testing::make_request("POST", "/v1/responses", {{"idempotency-key", "same"}});
  // As the route names a keyless caller of this account on loopback.
  const Auth auth{.subject = "account:" + std::to_string(::getuid()), .local_peer = true};
  Submission submission;
  submission.api = "responses";
  submission.request = parse_json(hello);
  // Each guard is one open request, kept here as a waiting client would keep it. Dropping one
  // releases it.
  std::vector<RequestGuard> guards;
  for (int i = 0; i < 8; ++i) {
    auto submitted = routes.fixture.run(guarded_submission(routes.fixture.state, headers, auth, submission));
    ASSERT_TRUE(submitted);
    // Only the guard is kept. Moving it carries the open count along, so the end of the submission
    // itself releases nothing.
    guards.push_back(std::move(submitted->guard));
  }
  ASSERT_EQ(routes.jobs().size(), 1u);
  const CurlResult ninth = routes.post("/v1/responses", hello, {"idempotency-key: same"});
  EXPECT_EQ(ninth.status, 429u) << ninth.body;
  EXPECT_EQ(code_of(ninth), "RESPONSE_TRANSPORT_LIMIT");
  ASSERT_EQ(routes.jobs().size(), 1u);
  // The refused ninth request must not take the job from the eight that still wait for it.
  EXPECT_EQ(routes.jobs()[0].metadata.status, JobStatus::queued);

  // Only the last one to go cancels the job.
  RequestGuard moved = std::move(guards.back());
  guards.pop_back();
  guards.clear();
  EXPECT_EQ(routes.jobs()[0].metadata.status, JobStatus::queued);
  EXPECT_EQ(routes.open_requests(), 1u);
  moved.release();
  // The second release must do nothing. If it counted down again, it could take away a request
  // that another client holds.
  moved.release();
  // Read without waiting: the job is already cancelled in the table when release returns.
  EXPECT_EQ(routes.jobs()[0].metadata.status, JobStatus::cancelled);
  EXPECT_EQ(routes.open_requests(), 0u);
}

TEST(ResponsesRoute, InputTokenCounts) {
  Routes routes;
  routes.fixture.write_scenario(R"({"prompt_tokens":17})");
  routes.run_worker();
  const CurlResult counted = routes.post("/v1/responses/input_tokens", R"({"model":"m1","input":"hi"})");
  ASSERT_EQ(counted.status, 200u) << counted.body;
  // The body has only these two members. The count runs as a job inside, yet the answer names
  // none.
  EXPECT_EQ(counted.body, R"({"object":"response.input_tokens","input_tokens":17})");
  EXPECT_FALSE(header_if_any(counted, "x-tavrin-job-id"));

  // A count names its application as an answer does (and is counted: the member is the queue's, not
  // the engine's, and a count takes no other).
  const CurlResult named = routes.post(
      "/v1/responses/input_tokens",
      R"({"model":"m1","input":"hi","client_metadata":{"application":"Notes","category":"summary"}})");
  ASSERT_EQ(named.status, 200u) << named.body;
  EXPECT_EQ(named.body, counted.body);
  std::vector<Provenance> named_jobs;
  for (const Job& job : routes.jobs())
    if (job.metadata.client_metadata && job.metadata.client_metadata->application) named_jobs.push_back(*job.metadata.client_metadata);
  ASSERT_EQ(named_jobs.size(), 1u);
  // The name is kept as declared: it is what the client says about itself, and nothing has
  // confirmed it.
  EXPECT_EQ(named_jobs[0], (Provenance{"Notes", ApplicationVerification::declared, Category::summary}));
}

// A text is counted by tokenizing it; the engine's own count answer is read
// for a request with an image, which only a capability document qualifies.
TEST(ResponsesRoute, AnEngineCountOfNothingOrPastTwoToTheFiftyThirdIsUnavailable) {
  // Only the eight bytes of the PNG signature are real, and plain text follows them, which is
  // enough for a request that no model looks at.
  const std::string png = "data:image/png;base64," + base64_encode(std::string("\x89PNG\r\n\x1A\n", 8) + "pixels");
  const std::string image = R"({"model":"m1","input":[{"role":"user","content":[{"type":"input_image","image_url":")" +
                            png + R"("}]}]})";
  // The second number is 2 to the 53rd. From there on a double can no longer tell every whole
  // number from the next, so such a count could reach a client changed.
  for (const char* count : {"0", "9007199254740992"}) {
    Routes routes([](AppState& state) {
      auto services = std::make_shared<EngineServices>(*state.engine_services);
      // Says that the engine's own count can be trusted for this request, so the route asks the
      // engine and does not refuse beforehand.
      services->exact_token_count_qualified = [](const InferenceTarget&, const json::Value&) { return true; };
      state.engine_services = services;
      std::lock_guard lock(state.shared->mutex);
      // The model must offer vision, as the request carries an image.
      for (Offer& offer : state.shared->value.installed)
        if (offer.id == "m1") offer.capabilities.push_back("vision");
    });
    // The scenario holds the engine's answer as a JSON string, so this text is written into it a
    // second time with its quotes escaped.
    const std::string answer = std::string(R"({"input_tokens":)") + count + R"(,"object":"response.input_tokens"})";
    routes.fixture.write_scenario(R"({"vision":true,"body":{"/v1/chat/completions/input_tokens":)" +
                                  json::write_compact(json::Value(answer)) + "}}");
    routes.run_worker();
    const CurlResult counted = routes.post("/v1/responses/input_tokens", image);
    EXPECT_EQ(counted.status, 503u) << count << ": " << counted.body;
    EXPECT_EQ(code_of(counted), "COUNT_UNAVAILABLE") << count;
    // The engine was asked exactly once, so the 503 comes from the number it gave and not from an
    // earlier refusal, and the count was not tried again.
    EXPECT_EQ(routes.fixture.requests("/v1/chat/completions/input_tokens").size(), 1u) << count;
  }
  // Nothing to count in a text is the same answer.
  Routes routes;
  routes.fixture.write_scenario(R"({"prompt_tokens":0})");
  routes.run_worker();
  const CurlResult counted = routes.post("/v1/responses/input_tokens", R"({"model":"m1","input":"hi"})");
  EXPECT_EQ(counted.status, 503u) << counted.body;
  EXPECT_EQ(code_of(counted), "COUNT_UNAVAILABLE");
}

}  // namespace

namespace {

// ---------------------------------------------------------------- carried reasoning

const std::string client_key = "reasoning-client-key";

// A client key with the inference scope, and a capability document that
// grants continuity or not (no model offers it before capability knowledge).
std::function<void(AppState&)> reasoning_model(bool continuity) {
  // The flag is captured by value, since the returned function runs only later, when Routes is
  // built.
  return [continuity](AppState& state) {
    // The key is stored with the inference scope before the router exists. The requests below then
    // come from a client key, which carried reasoning asks for.
    Security security = fresh_security(random_token());
    (void)insert_client_key(security, make_client_key(new_uuid_v4(), "client", client_key, {"inference"}, 1));
    state.shared->value.security.replace(std::move(security));
    auto services = std::make_shared<EngineServices>(*state.engine_services);
    const json::Value document = parse_json(continuity ? R"({"state":"supported","efforts":[],"continuity":true})"
                                                  : R"({"state":"supported","efforts":[],"continuity":false})");
    services->build_effective_capabilities = [document](const SharedData&, const InferenceTarget&) { return document; };
    // Lets each request pass the capability check, so that only the document above decides how the
    // reasoning is treated.
    services->check_request_capabilities = [](const InferenceTarget&, const json::Value&) { return Result<void>{}; };
    state.engine_services = services;
    std::lock_guard lock(state.shared->mutex);
    for (Offer& offer : state.shared->value.installed)
      if (offer.id == "m1") offer.distribution = "keldo-files";
  };
}

// The engine's turn: visible text, two tool calls and its reasoning.
const std::string engine_turn =
    R"({"role":"assistant","content":"Looking.","tool_calls":[)"
    R"({"id":"call_a","type":"function","function":{"name":"weather","arguments":"{\"city\":\"Oslo\"}"}},)"
    R"({"id":"call_b","type":"function","function":{"name":"time","arguments":"{}"}}],"reasoning_content":"Need both."})";

std::string plain_turn_scenario() {
  // The turn is put in as JSON text, and the finished completion is then written once more as a
  // JSON string, because the scenario holds bodies as text.
  const std::string completion =
      R"({"choices":[{"index":0,"message":)" + engine_turn + R"(,"finish_reason":"tool_calls"}]})";
  return R"({"body":{"/v1/chat/completions":)" + json::write_compact(json::Value(completion)) + "}}";
}

std::string streamed_turn_scenario() {
  // Makes one server-sent event with its blank line and writes it as a JSON string. The finish
  // reason goes in as raw JSON, so the default is a bare null while "tool_calls" is passed with
  // its own quotes.
  const auto piece = [](std::string_view delta, std::string_view finish = "null") {
    return json::write_compact(json::Value(R"(data: {"choices":[{"index":0,"delta":)" + std::string(delta) +
                                           R"(,"finish_reason":)" + std::string(finish) + "}]}\n\n"));
  };
  // Put together, these give the same turn as the plain scenario. The reasoning comes as "Need "
  // and "both.", and the arguments of call_a are split in the middle of their JSON, so neither
  // half can be parsed alone. The later half has only the index to say which call it belongs to.
  const std::string pieces[] = {
      piece(R"({"role":"assistant","reasoning_content":"Need "})"),
      piece(R"({"reasoning_content":"both."})"),
      piece(R"({"content":"Looking."})"),
      piece(R"({"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"weather","arguments":"{\"city\":"}}]})"),
      piece(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]})"),
      piece(R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"time","arguments":"{}"}}]})"),
      piece("{}", R"("tool_calls")"),
      json::write_compact(json::Value("data: [DONE]\n\n")),
  };
  std::string list;
  for (const std::string& p : pieces) list += (list.empty() ? "" : ",") + p;
  return R"({"stream_pieces":[)" + list + "]}";
}

const std::vector<std::string> key_header{"authorization: Bearer " + client_key};

// The output items of the first turn, as the client received them.
json::Array first_turn_output(Routes& routes, bool streamed) {
  const std::string body = std::string(R"({"model":"m1","store":false,"input":"What now?")") +
                           (streamed ? R"(,"stream":true})" : "}");
  const CurlResult answer = routes.post("/v1/responses", body, key_header);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  if (!streamed) {
    // A body that is no JSON object gives an empty list, so the comparison of types in the caller
    // fails instead of the parser.
    auto object = json::parse_value(answer.body);
    return object && object->is_object() ? object->at("output").as_array() : json::Array();
  }
  const auto events = sse_events(answer.body);
  // Only the completed response has the final items; after a failure there are none to send back,
  // and the body is reported as a whole.
  if (events.empty() || events.back().name != "response.completed") {
    ADD_FAILURE() << answer.body;
    return {};
  }
  return events.back().data.at("response").at("output").as_array();
}

std::vector<std::string> types_of(const json::Array& items) {
  std::vector<std::string> types;
  for (const json::Value& item : items) types.emplace_back(item.at("type").as_string());
  return types;
}

// The answer of a reasoning turn with tool calls, sent back whole with the
// tools' outputs, gives the engine its own turn again, reasoning included.
void round_trip(bool streamed) {
  Routes routes(reasoning_model(true));
  routes.fixture.write_scenario(streamed ? streamed_turn_scenario() : plain_turn_scenario());
  routes.run_worker();
  const json::Array output = first_turn_output(routes, streamed);
  // A streamed answer lists its items as they were announced, the reasoning last.
  EXPECT_EQ(types_of(output), streamed ? (std::vector<std::string>{"message", "function_call", "function_call", "reasoning"})
                                       : (std::vector<std::string>{"reasoning", "message", "function_call", "function_call"}));
  // The first turn gave this text as a plain string and here it is a message item. Both become the
  // same chat message, so the sealed prefix still fits.
  std::string input = R"({"role":"user","content":"What now?"})";
  // The items go back just as received, reasoning first or last, as a client does that keeps the
  // output and appends to it.
  for (const json::Value& item : output) input += "," + json::write_compact(item);
  input += R"(,{"type":"function_call_output","call_id":"call_a","output":"sunny"})";
  input += R"(,{"type":"function_call_output","call_id":"call_b","output":"noon"})";
  const CurlResult next = routes.post("/v1/responses", R"({"model":"m1","store":false,"input":[)" + input + "]}", key_header);
  EXPECT_EQ(next.status, 200u) << next.body;

  const auto requests = routes.fixture.requests("/v1/chat/completions");
  // One engine request for each turn; the second is the one that shows what was restored.
  ASSERT_EQ(requests.size(), 2u);
  const json::Value second = parse_json(requests[1].at("body").as_string());
  // The engine's own message is expected between the question and the tool outputs, with the text,
  // both calls and the reasoning in their first order, although the client had the reasoning only
  // in sealed form.
  EXPECT_EQ(json::write_compact(second.at("messages")),
            R"([{"role":"user","content":"What now?"},)" + engine_turn +
                R"(,{"role":"tool","tool_call_id":"call_a","content":"sunny"},{"role":"tool","tool_call_id":"call_b","content":"noon"}])");
  // This member is for the server's own use and has to be taken out before the request goes to the
  // engine.
  EXPECT_FALSE(second.as_object().contains("_tavrin_responses"));
}

TEST(ResponsesRoute, AReasoningTurnSentBackRestoresTheEnginesTurn) {
  round_trip(false);
  round_trip(true);
}

TEST(ResponsesRoute, ReasoningWithToolCallsWithoutContinuityIsUnavailable) {
  Routes routes(reasoning_model(false));
  routes.fixture.write_scenario(plain_turn_scenario());
  routes.run_worker();
  // The engine answers with the same good turn as in the round trip. The refusal comes from the
  // document alone: without continuity the reasoning could not be carried to the next turn, which
  // the tool calls make necessary, so no partial answer is given.
  const CurlResult answer = routes.post("/v1/responses", hello, key_header);
  EXPECT_EQ(answer.status, 503u) << answer.body;
  EXPECT_EQ(code_of(answer), "REASONING_CONTINUITY_UNAVAILABLE");
}

}  // namespace
