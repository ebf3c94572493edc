// The engine's slot listing as the rate sampler reads it: each input is read
// as two successive polls (split at the first line feed), half a second apart.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/engine/generation_rate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = text.find('\n');
  const std::string_view polls[] = {text.substr(0, cut), cut == std::string_view::npos ? text : text.substr(cut + 1)};
  tavrin::SlotSampler sampler;
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
  for (std::string_view poll : polls) {
    auto value = tavrin::json::parse_value(poll);
    auto rate = tavrin::parse_slots(sampler, value ? &*value : nullptr, now);
    if (rate && (!std::isfinite(rate->tokens_per_second) || rate->tokens_per_second < 0)) std::abort();
    now += std::chrono::milliseconds(500);
  }
  return 0;
}
