#include <gtest/gtest.h>

#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/chat_completions.hpp"

using namespace tavrin;
using namespace tavrin::server;

namespace {

TEST(ChatCompletions, ClientMetadataLeavesTheRequestAndTheLastMemberTakesItsPlace) {
  tavrin::testing::EngineFixture fixture;
  const json::Value body = *json::parse_value(
      R"({"model":"m1","client_metadata":{"category":"summary"},"messages":[{"role":"user","content":"hi"}],"stream":true})");
  RouteInput input{fixture.state, Auth{.subject = "ip:local", .local_peer = true}, "",
                   tavrin::testing::make_request("POST", "/v1/chat/completions"), Access::inference};
  const HttpResponse answer = fixture.run(handle_chat_completions(std::move(input), body));
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  EXPECT_EQ(answer.header("x-tavrin-model-fingerprint").value_or("").size(), 64u);
  EXPECT_FALSE(answer.header("x-tavrin-job-id")) << "the chat route names no job";
  std::lock_guard lock(fixture.state.shared->mutex);
  ASSERT_EQ(fixture.state.shared->value.jobs.size(), 1u);
  const Job& job = fixture.state.shared->value.jobs[0];
  EXPECT_EQ(json::write_compact(*job.request),
            R"({"model":"m1","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(job.metadata.priority, "interactive");
  EXPECT_EQ(job.metadata.kind, "inference");
}

}  // namespace
