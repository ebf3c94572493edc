// A chat completion's reasoning effort as the engine receives it, for a model
// whose capability document offers the effort.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/jobs/job_worker.hpp"
#include "ai-server/tests/json_support.hpp"

using namespace tavrin;
using namespace tavrin::server;
using namespace std::chrono_literals;

namespace {

using tavrin::testing::inference_client;
using tavrin::testing::parse_json;

class ChatEffortAtTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy with two functions replaced, so the remaining services stay the fixture's own. It is
    // put in place before the worker starts, and the worker therefore never sees the old set.
    auto services = std::make_shared<EngineServices>(*fixture.state.engine_services);
    services->build_effective_capabilities = [](const SharedData&, const InferenceTarget&) {
      return parse_json(R"({"state":"supported","efforts":["none","medium"],"continuity":false})");
    };
    // Which requests the document qualifies is the capability rules' own concern.
    services->check_request_capabilities = [](const InferenceTarget&, const json::Value&) { return Result<void>{}; };
    fixture.state.engine_services = services;
    {
      std::lock_guard lock(fixture.state.shared->mutex);
      for (Offer& offer : fixture.state.shared->value.installed)
        if (offer.id == "m1") offer.distribution = "keldo-files";
    }
    thread_ = std::thread([this] { fixture.run(run_job_worker(fixture.state, JobWorkerTimes{50ms, 25ms})); });
  }
  void TearDown() override {
    // Cancelled before the join, which would otherwise wait on a worker nobody told to stop. The
    // join must come before the fixture goes, since the thread uses it.
    fixture.state.shutdown.cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Returns on acceptance or refusal without waiting for the engine; engine_body_of does that
  // waiting.
  Result<json::Value> submit(std::string_view body) {
    Submission submission;
    submission.api = "chat_completions";
    submission.request = parse_json(body);
    const HttpRequest headers = tavrin::testing::make_request("POST", "/v1/chat/completions");
    return fixture.run(submit_job(fixture.state, headers, inference_client, submission));
  }

  // The chat body the stand-in received for the job.
  json::Value engine_body_of(const json::Value& acceptance) {
    const std::string id(acceptance.at("id").as_string());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(fixture.state.shared->mutex);
        const Job* job = find_job(fixture.state.shared->value.jobs, id);
        // Any inactive status ends the wait, failure included. A job not found is polled for again
        // until the deadline.
        if (job && !job_is_active(job->metadata.status)) break;
      }
      // Slept outside the inner block, so the mutex is free for the worker to move the job on.
      std::this_thread::sleep_for(10ms);
    }
    const auto requests = fixture.requests("/v1/chat/completions");
    // Nothing reached the engine: the empty value fails the caller's is_object check instead of
    // back() being called on an empty list.
    if (requests.empty()) return {};
    return parse_json(requests.back().at("body").as_string());
  }

  tavrin::testing::EngineFixture fixture;

 private:
  std::thread thread_;
};

// "none" is one of the two efforts the document offers, so it is accepted. The engine gets it
// unchanged, together with template arguments that hold enable_thinking and nothing else.
TEST_F(ChatEffortAtTheEngine, EffortNoneSwitchesThinkingOffAndKeepsTheEffort) {
  auto accepted = submit(R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"reasoning_effort":"none"})");
  ASSERT_TRUE(accepted) << accepted.error().code;
  const json::Value body = engine_body_of(*accepted);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.at("reasoning_effort"), json::Value("none"));
  EXPECT_EQ(json::write_compact(body.at("chat_template_kwargs")), R"({"enable_thinking":false})");
}

// "high" is missing from the offered none and medium. The replaced request check accepts
// everything, so the refusal cannot come from there.
TEST_F(ChatEffortAtTheEngine, AnEffortTheDocumentDoesNotOfferIsRefusedBeforeAnyJob) {
  auto refused = submit(R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"reasoning_effort":"high"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "UNSUPPORTED_REASONING_EFFORT");
  EXPECT_EQ(refused.error().status, 400);
  std::lock_guard lock(fixture.state.shared->mutex);
  EXPECT_TRUE(fixture.state.shared->value.jobs.empty());
}

}  // namespace
