/*
 * Drives the chat completions handler with a second thread standing in for the worker. That thread
 * waits for the handler's job to appear in the table, edits it under the shared mutex and tells
 * the job's followers, while fixture.run blocks on the handler until it answers. The first test
 * looks at a streamed answer and at the request stored with the job, the second at plain answers
 * when the result or the job has gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-server/jobs/chat_completions.hpp"
#include "ai-server/jobs/tests/first_job_change.hpp"

using namespace tavrin;
using namespace tavrin::server;

namespace {

TEST(ChatCompletions, ClientMetadataLeavesTheRequestAndTheLastMemberTakesItsPlace) {
  tavrin::testing::EngineFixture fixture;
  const json::Value body = *json::parse_value(
      R"({"model":"m1","client_metadata":{"category":"summary"},"messages":[{"role":"user","content":"hi"}],"stream":true})");
  RouteInput input{fixture.state, Auth{.subject = "ip:local", .local_peer = true}, "",
                   tavrin::testing::make_request("POST", "/v1/chat/completions"), Access::inference};
  // The stream starts with the job's first chunk, given here.
  std::thread streamer = tavrin::testing::change_first_job(
      fixture, [](JobTable& jobs, std::uint64_t) { jobs[0].output.push_back(json::Object{{"choices", json::Array()}}); });
  const HttpResponse answer = fixture.run(handle_chat_completions(std::move(input), body));
  // Joined ahead of the first ASSERT, which returns from the test on failure: destroying a
  // std::thread that is still joinable ends the whole program.
  streamer.join();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  EXPECT_EQ(answer.header("x-tavrin-model-fingerprint").value_or("").size(), 64u);
  EXPECT_FALSE(answer.header("x-tavrin-job-id")) << "the chat route names no job";
  std::lock_guard lock(fixture.state.shared->mutex);
  ASSERT_EQ(fixture.state.shared->value.jobs.size(), 1u);
  const Job& job = fixture.state.shared->value.jobs[0];
  // The body came in as model, client_metadata, messages, stream. Taking out the second member
  // moves the last one, stream, into its slot, so the order is now model, stream, messages;
  // comparing text pins that order, not just the content.
  EXPECT_EQ(json::write_compact(*job.request),
            R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(job.metadata.priority, "interactive");
  EXPECT_EQ(job.metadata.kind, "inference");
}

}  // namespace

namespace {

// A plain chat request waits for its job; what it answers when the job's
// result is gone, or the job itself, by the time the job is done. Its result
// outlives its retention until the request has it.
TEST(ChatCompletions, APlainAnswerWhoseResultOrJobIsGone) {
  const struct {
    std::string name;
    // Called with the shared mutex already held, so a change must not lock it again.
    std::function<void(JobTable&, std::uint64_t now)> change;
    unsigned status;
    std::string code;
  } cases[] = {
      {"past its retention",
       [](JobTable& jobs, std::uint64_t now) {
         finish_job(jobs[0], json::Value(json::Object{{"ok", true}}), now);
         // Finished at now and expired as of now + 10 with a retention of 1, all under one hold of
         // the mutex, so the handler cannot slip in and read the result before it is overdue.
         expire_job_results(jobs, now + 10, 1);
       },
       200, ""},
      {"lost at a restart",
       [](JobTable& jobs, std::uint64_t now) {
         finish_job(jobs[0], json::Value(json::Object{{"ok", true}}), now);
         jobs[0].result.reset();
         // The job stays finished; this reason is what the answer then carries as its error code.
         jobs[0].metadata.result_unavailable = "RESULT_LOST_AFTER_RESTART";
       },
       410, "RESULT_LOST_AFTER_RESTART"},
      {"removed", [](JobTable& jobs, std::uint64_t) { jobs.clear(); }, 503, "UNKNOWN_JOB"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the table empty at first, so jobs[0] is that case's own
    // job.
    tavrin::testing::EngineFixture fixture;
    const json::Value body = *json::parse_value(R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})");
    RouteInput input{fixture.state, Auth{.subject = "ip:local", .local_peer = true}, "",
                     tavrin::testing::make_request("POST", "/v1/chat/completions"), Access::inference};
    // No worker runs: the job stays queued until the test changes it.
    std::thread changer = tavrin::testing::change_first_job(fixture, c.change);
    // The change may land before or after the handler's first look at its job, and the expected
    // answer is the same both ways.
    const HttpResponse answer = fixture.run(handle_chat_completions(std::move(input), body));
    changer.join();
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(tavrin::testing::error_code(answer), c.code) << c.name;
  }
}

}  // namespace
