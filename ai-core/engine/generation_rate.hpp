#pragma once
// The engine's rate, read from two successive answers of its `/slots`
// listing: prompt tokens read per second before the answer starts, tokens
// generated per second afterwards.
#include <boost/describe.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ai-core/json/json.hpp"

namespace tavrin {

enum class GenerationPhase { prompt_processing, generation };
BOOST_DESCRIBE_ENUM(GenerationPhase, prompt_processing, generation)

std::string_view phase_word(GenerationPhase phase);

// The previous sample of one polling run.
struct SlotSampler {
  GenerationPhase phase = GenerationPhase::prompt_processing;
  std::uint64_t id_task = 0;
  std::uint64_t counter = 0;
  std::optional<std::chrono::steady_clock::time_point> taken_at;  // absent: no previous sample
};

struct SlotRate {
  double tokens_per_second = 0;
  GenerationPhase phase = GenerationPhase::prompt_processing;
};

// Keeps the sample of `answer` (nullptr: the poll failed) in the sampler and
// gives a rate when the previous sample was of the same task and phase, the
// count did not fall and time advanced.
std::optional<SlotRate> parse_slots(SlotSampler& sampler, const json::Value* answer,
                                    std::chrono::steady_clock::time_point now);

}  // namespace tavrin
