#pragma once
// The longest one decode of a request may take, by the engine's own measured
// speed: ten times what its rates give the decode, plus a floor. A decode
// past it has stalled however busy the engine's threads look (a wedge whose
// threads spin looks busy for ever). One decode reads a batch of the prompt
// (the profile's batch size at most) or generates one token; rates measured
// on short contexts run faster than a long one's, and a loaded machine
// slower, which the margin and the floor leave room for.
#include <chrono>
#include <cstdint>
#include <optional>

#include "ai-core/engine/engine_metrics.hpp"

namespace tavrin {

inline constexpr double decode_margin = 10;
// The least time spent on each before the rates count as known: the engine
// adds up whole milliseconds a request, and a few short ones would read as
// far faster than it is.
inline constexpr double least_measured_seconds = 1;

struct EngineRates {
  double prompt_tokens_per_second = 0;
  double generated_tokens_per_second = 0;
};

// Its rates, once it has spent at least a second reading prompts and a second
// generating, both at a rate above 0.
std::optional<EngineRates> measured_rates(const EngineWork& work);

// Ten times the longer of one decode of `prompt_tokens` read `batch` at a
// time and one generated token, at `rates`, plus `floor`.
std::chrono::milliseconds decode_limit(const EngineRates& rates, std::uint64_t prompt_tokens, std::uint64_t batch,
                                       std::chrono::milliseconds floor);

}  // namespace tavrin
