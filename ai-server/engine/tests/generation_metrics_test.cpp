// The engine's rates while a completion runs: the polling task against the
// stand-in's slot listing, the figures it publishes and records, and the end
// of a measurement that a newer one has overtaken.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/engine/engine_request.hpp"
#include "ai-server/engine/generation_metrics.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using platform::testing::eventually;

server::GenerationTracker tracker_copy(const server::AppState& state) {
  std::lock_guard lock(state.generation->mutex);
  return state.generation->value;
}

std::optional<resource_history::Aggregate> recorded(const server::AppState& state, const std::string& name) {
  std::lock_guard lock(state.telemetry->history.mutex);
  const auto& history = state.telemetry->history.value;
  if (!history.current) return std::nullopt;
  auto found = history.current->metrics.find(name);
  if (found == history.current->metrics.end()) return std::nullopt;
  return found->second;
}

asio::awaitable<Result<json::Value>> completion(EngineFixture& fixture, InferenceTarget target, json::Value body) {
  auto guard = co_await fixture.state.engine->mutex->lock();
  co_return co_await server::run_engine_request("job1", "inference", fixture.state.engine->engine, fixture.state,
                                                target, body);
}

// A slow completion, plain or streamed, is measured while it runs: the
// prompt's rate first, then the generation's, both in the history (each
// phase long enough for two polls), each poll with the engine's key; its
// end clears the figures.
TEST(GenerationMetrics, SlowCompletionIsMeasuredIntoTheHistory) {
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "plain");
    EngineFixture fixture;
    fixture.write_scenario(
        R"({"prompt_tokens": 4000, "prompt_ms": 3000, "answer": "one two three four five six seven eight nine ten",)"
        R"( "chunks": 10, "chunk_interval_ms": 300})");
    auto body = json::parse_value(std::string(R"({"model":"m1","messages":[{"role":"user","content":"Hi"}],"stream":)") +
                                  (streamed ? "true" : "false") + "}");
    ASSERT_TRUE(body);
    auto answer = fixture.run(completion(fixture, fixture.target(fixture.profile()), *body));
    ASSERT_TRUE(answer) << answer.error().code;

    const auto generation = recorded(fixture.state, "engine_generation");
    ASSERT_TRUE(generation);
    EXPECT_GE(generation->samples, 1u);
    EXPECT_GT(generation->max, 0.0);
    const auto prompt = recorded(fixture.state, "engine_prompt_processing");
    ASSERT_TRUE(prompt);
    EXPECT_GT(prompt->max, 0.0);

    const auto polls = fixture.requests("/slots");
    ASSERT_GE(polls.size(), 4u);
    for (const json::Value& poll : polls) EXPECT_EQ(poll.at("authorization_valid"), true);

    const server::GenerationTracker after = tracker_copy(fixture.state);
    EXPECT_EQ(after.generation, 1u);
    EXPECT_FALSE(after.active);
    EXPECT_FALSE(after.tokens_per_second);
    EXPECT_FALSE(after.phase);
    EXPECT_FALSE(after.measured_at);
    // Nothing polls once the completion has ended.
    const std::size_t count = fixture.requests("/slots").size();
    std::this_thread::sleep_for(server::generation_poll_period + 300ms);
    EXPECT_EQ(fixture.requests("/slots").size(), count);
  }
}

// The end of an older measurement that a newer one has overtaken leaves the
// newer one's figures; the newer one's own end clears them.
TEST(GenerationMetrics, OlderEndLeavesTheNewerFigures) {
  EngineFixture fixture;
  // A slot that keeps generating task 3 at the same count: a rate of 0 at
  // every poll from the second on.
  fixture.write_scenario(
      R"({"body": {"/slots": "[{\"id\":0,\"id_task\":3,\"is_processing\":true,\"n_prompt_tokens_processed\":9,)"
      R"(\"next_token\":[{\"has_next_token\":true,\"n_decoded\":12}]}]"}})");
  ASSERT_TRUE(fixture.start(fixture.target(fixture.profile())));
  const std::string base_url = fixture.state.engine->engine.base_url;
  const std::string api_key = fixture.state.engine->engine.api_key;
  auto begin = [&] { return fixture.run(server::begin_generation_metrics(fixture.state, base_url, api_key)); };
  auto measured = [&] { return tracker_copy(fixture.state).tokens_per_second.has_value(); };

  std::optional<server::GenerationMetricsGuard> older(begin());
  ASSERT_TRUE(eventually(measured));
  std::optional<server::GenerationMetricsGuard> newer(begin());
  EXPECT_EQ(tracker_copy(fixture.state).generation, 2u);
  ASSERT_TRUE(eventually(measured));

  older.reset();
  server::GenerationTracker seen = tracker_copy(fixture.state);
  EXPECT_TRUE(seen.active);
  EXPECT_EQ(seen.generation, 2u);
  EXPECT_EQ(seen.tokens_per_second, 0.0);
  EXPECT_EQ(seen.phase, GenerationPhase::generation);
  EXPECT_TRUE(seen.measured_at);

  newer.reset();
  seen = tracker_copy(fixture.state);
  EXPECT_FALSE(seen.active);
  EXPECT_FALSE(seen.tokens_per_second);
  EXPECT_FALSE(seen.phase);
  EXPECT_FALSE(seen.measured_at);
  EXPECT_GE(recorded(fixture.state, "engine_generation").value_or(resource_history::Aggregate{}).samples, 2u);
}

}  // namespace
}  // namespace tavrin::testing
