// When a streamed answer starts: a job refused before it streamed anything
// is answered with its status and JSON error on either API, as the same
// request unstreamed; a job that streams, or ends well, gets its stream, and
// one that fails after its first item tells the failure in its last event.
#include <gtest/gtest.h>

#include <chrono>

#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/inference/responses.hpp"
#include "ai-server/jobs/chat_completions.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/jobs/stream_start.hpp"
#include "ai-server/jobs/tests/first_job_change.hpp"

using namespace tavrin;
using namespace tavrin::server;
using namespace std::chrono_literals;

namespace {

using tavrin::testing::change_first_job;
using Change = tavrin::testing::JobChange;
using tavrin::testing::ChangeWhen;

void fail_with(JobTable& jobs, std::uint64_t now, const char* code, unsigned status) {
  finish_job(jobs[0], std::unexpected(ApiError{code, static_cast<std::uint16_t>(status)}), now);
}

// As the engine's events reach the job.
void stream_one(Job& job) {
  job.output.push_back(json::Object{{"a", 1}});
  job.streamed = true;
}

// What a client of an ended stream reads.
class ReadingWriter final : public BodyWriter {
 public:
  std::string bytes;
  boost::asio::awaitable<bool> write(std::string piece) override {
    bytes += piece;
    co_return true;
  }
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds) override { co_return true; }
  bool closed() const override { return false; }
};

void fail_after_first_item(JobTable& jobs, std::uint64_t now) {
  stream_one(jobs[0]);
  fail_with(jobs, now, "INVALID_ENGINE_STREAM", 503);
}

TEST(StreamStart, ARefusalBeforeTheFirstItemIsAnsweredWithItsStatus) {
  const struct {
    const char* name;
    Change change;
    unsigned status;
    // The code of the JSON error, or of the stream's last event where the job has ended.
    std::string code;
    ChangeWhen when = ChangeWhen::first;
  } cases[] = {
      {"its first item", [](JobTable& jobs, std::uint64_t) { stream_one(jobs[0]); }, 200, ""},
      // However late the handler looks: the failure came after what the engine streamed.
      {"failed after its first item", fail_after_first_item, 200, "INVALID_ENGINE_STREAM"},
      {"failed after its first item, once the handler waits", fail_after_first_item, 200, "INVALID_ENGINE_STREAM",
       ChangeWhen::followed},
      {"done without an item",
       [](JobTable& jobs, std::uint64_t now) { finish_job(jobs[0], json::Value(json::Object{{"ok", true}}), now); }, 200,
       ""},
      {"over the context", [](JobTable& jobs, std::uint64_t now) { fail_with(jobs, now, "CONTEXT_EXCEEDED", 400); }, 400,
       "CONTEXT_EXCEEDED"},
      {"refused by the engine",
       [](JobTable& jobs, std::uint64_t now) { fail_with(jobs, now, "ENGINE_REQUEST_REJECTED", 400); }, 400,
       "ENGINE_REQUEST_REJECTED"},
      {"the engine would not start",
       [](JobTable& jobs, std::uint64_t now) { fail_with(jobs, now, "ENGINE_START_FAILED", 503); }, 503,
       "ENGINE_START_FAILED"},
      {"gone from the table", [](JobTable& jobs, std::uint64_t) { jobs.clear(); }, 503, "UNKNOWN_JOB"},
  };
  const struct {
    const char* path;
    const char* body;
    std::function<boost::asio::awaitable<HttpResponse>(RouteInput, json::Value)> handler;
  } routes[] = {
      {"/v1/chat/completions", R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true})",
       handle_chat_completions},
      {"/v1/responses", R"({"model":"m1","store":false,"input":"hi","stream":true})", handle_responses},
  };
  for (const auto& route : routes)
    for (const auto& c : cases) {
      tavrin::testing::EngineFixture fixture;
      RouteInput input{fixture.state, Auth{.subject = "ip:local", .local_peer = true}, "",
                       tavrin::testing::make_request("POST", route.path), Access::inference};
      std::thread changer = change_first_job(fixture, c.change, c.when, &input.request);
      const HttpResponse answer = fixture.run(route.handler(std::move(input), *json::parse_value(route.body)));
      changer.join();
      EXPECT_EQ(answer.status, c.status) << route.path << ": " << c.name << ": " << answer.body;
      if (c.status == 200) {
        EXPECT_EQ(answer.header("content-type"), "text/event-stream") << route.path << ": " << c.name;
        ASSERT_TRUE(answer.stream) << route.path << ": " << c.name;
        if (c.code.empty()) continue;
        ReadingWriter client;
        fixture.run(answer.stream(client));
        // Told in its last event: chat's error, before its [DONE], or "response.failed".
        const std::size_t told = client.bytes.rfind(c.code);
        ASSERT_NE(told, std::string::npos) << route.path << ": " << c.name << ": " << client.bytes;
        const std::string after = client.bytes.substr(client.bytes.find("\n\n", told) + 2);
        EXPECT_TRUE(after.empty() || after == "data: [DONE]\n\n") << route.path << ": " << c.name << ": " << after;
      } else {
        EXPECT_EQ(answer.header("content-type"), "application/json") << route.path << ": " << c.name;
        EXPECT_EQ(tavrin::testing::error_code(answer), c.code) << route.path << ": " << c.name;
      }
    }
}

// A job that gives nothing starts its stream once the longest wait passed,
// so that the stream's keep-alive reaches its client in time.
TEST(StreamStart, AJobThatGivesNothingStartsItsStreamAfterTheLongestWait) {
  tavrin::testing::EngineFixture fixture;
  RouteInput input{fixture.state, Auth{.subject = "ip:local", .local_peer = true}, "",
                   tavrin::testing::make_request("POST", "/v1/chat/completions"), Access::inference};
  const json::Value body = *json::parse_value(R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
  const HttpResponse accepted = fixture.run([&]() -> boost::asio::awaitable<HttpResponse> {
    Submission submission;
    submission.api = "chat_completions";
    submission.priority = "interactive";
    submission.kind = "inference";
    submission.request = body;
    auto submitting = submit_followed_job(input.state, input.request, input.auth, submission);
    auto submitted = co_await std::move(submitting);
    if (!submitted) co_return api_error_response(submitted.error());
    const std::string id(submitted->acceptance.as_object().at("id").as_string());
    const auto before = std::chrono::steady_clock::now();
    auto starting = await_stream_start(input.state, input.request, id, 50ms);
    auto refused = co_await std::move(starting);
    EXPECT_FALSE(refused) << refused->body;
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
    co_return HttpResponse{};
  }());
  EXPECT_EQ(accepted.status, 200u) << accepted.body;
}

}  // namespace
