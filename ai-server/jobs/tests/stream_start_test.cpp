// When a streamed answer starts: a job refused before it streamed anything
// is answered with its status and JSON error on either API, as the same
// request unstreamed; a job that streams, or ends well, gets its stream.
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

void fail_with(JobTable& jobs, std::uint64_t now, const char* code, unsigned status) {
  finish_job(jobs[0], std::unexpected(ApiError{code, static_cast<std::uint16_t>(status)}), now);
}

// As the engine's events reach the job.
void stream_one(Job& job) {
  job.output.push_back(json::Object{{"a", 1}});
  job.streamed = true;
}

TEST(StreamStart, ARefusalBeforeTheFirstItemIsAnsweredWithItsStatus) {
  const struct {
    const char* name;
    Change change;
    unsigned status;
    std::string code;
    // Made once the handler waits for its stream's start.
    bool waiting = false;
  } cases[] = {
      {"its first item", [](JobTable& jobs, std::uint64_t) { stream_one(jobs[0]); }, 200, ""},
      // However late the handler looks again: the failure came after what the engine streamed.
      {"failed after its first item",
       [](JobTable& jobs, std::uint64_t now) {
         stream_one(jobs[0]);
         fail_with(jobs, now, "INVALID_ENGINE_STREAM", 503);
       },
       200, "", true},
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
      std::thread changer = change_first_job(fixture, c.change, c.waiting);
      const HttpResponse answer = fixture.run(route.handler(std::move(input), *json::parse_value(route.body)));
      changer.join();
      EXPECT_EQ(answer.status, c.status) << route.path << ": " << c.name << ": " << answer.body;
      if (c.status == 200) {
        EXPECT_EQ(answer.header("content-type"), "text/event-stream") << route.path << ": " << c.name;
        EXPECT_TRUE(answer.stream) << route.path << ": " << c.name;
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
