#include "ai-core/engine/decode_limit.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin {

std::optional<EngineRates> measured_rates(const EngineWork& work) {
  if (work.prompt_seconds < least_measured_seconds || work.generation_seconds < least_measured_seconds)
    return std::nullopt;
  const EngineRates rates{work.prompt_tokens / work.prompt_seconds, work.generated_tokens / work.generation_seconds};
  if (!(rates.prompt_tokens_per_second > 0) || !(rates.generated_tokens_per_second > 0) ||
      !std::isfinite(rates.prompt_tokens_per_second) || !std::isfinite(rates.generated_tokens_per_second))
    return std::nullopt;
  return rates;
}

std::chrono::milliseconds decode_limit(const EngineRates& rates, std::uint64_t prompt_tokens, std::uint64_t batch,
                                       std::chrono::milliseconds floor) {
  const double batch_tokens = static_cast<double>(std::max<std::uint64_t>(1, std::min(prompt_tokens, batch)));
  const double longest = std::max(batch_tokens / rates.prompt_tokens_per_second, 1 / rates.generated_tokens_per_second);
  // Held below a day: a rate of a token a week is no rate to wait by.
  const double seconds = std::min(decode_margin * longest, 86'400.0);
  return floor + std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

}  // namespace tavrin
