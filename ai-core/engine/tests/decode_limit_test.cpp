#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ai-core/engine/decode_limit.hpp"

using namespace tavrin;
using namespace std::chrono_literals;

// Rates count once a second of each has been measured: fewer milliseconds,
// summed from whole ones a request, read faster than the engine is.
TEST(DecodeLimit, RatesAreKnownAfterASecondOfEach) {
  const struct {
    std::string name;
    EngineWork work;
    std::optional<EngineRates> rates;
  } cases[] = {
      {"a second of each", {2000, 2, 500, 1}, EngineRates{1000, 500}},
      {"a short prompt only (29 tokens in a millisecond)", {29, 0.001, 2000, 2}, std::nullopt},
      {"no answer generated yet", {6937, 2.249, 0, 0}, std::nullopt},
      {"a second spent generating nothing", {2000, 2, 0, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto rates = measured_rates(c.work);
    ASSERT_EQ(rates.has_value(), c.rates.has_value()) << c.name;
    if (!rates) continue;
    EXPECT_DOUBLE_EQ(rates->prompt_tokens_per_second, c.rates->prompt_tokens_per_second) << c.name;
    EXPECT_DOUBLE_EQ(rates->generated_tokens_per_second, c.rates->generated_tokens_per_second) << c.name;
  }
}

// The longer of a batch of the prompt and one token, ten times, plus the floor.
TEST(DecodeLimit, TenTimesTheLongestDecodePlusTheFloor) {
  const struct {
    std::string name;
    EngineRates rates;
    std::uint64_t prompt_tokens;
    std::uint64_t batch;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"a long prompt, read a batch a decode", {1000, 100}, 100'000, 512, 90'000ms + 5'120ms},
      {"a prompt shorter than the batch", {1000, 100}, 20, 512, 90'000ms + 200ms},
      {"a token slower than the prompt's batch", {100'000, 10}, 100, 512, 90'000ms + 1'000ms},
      {"no prompt counted", {1000, 1000}, 0, 512, 90'000ms + 10ms},
      {"a rate of nothing much: a day at most", {1e-9, 1e-9}, 100, 512, 90'000ms + 86'400'000ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_limit(c.rates, c.prompt_tokens, c.batch, 90s), c.limit) << c.name;
}
