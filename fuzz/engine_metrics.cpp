// The engine's "/metrics" answer as the liveness watch reads it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/engine/decode_limit.hpp"
#include "ai-core/engine/engine_metrics.hpp"

namespace {

bool counted(double value) { return std::isfinite(value) && value >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto load = tavrin::parse_engine_metrics(text);
  if (!load) return 0;
  if (!counted(load->decodes) || !counted(load->requests_processing)) std::abort();
  if (!load->work) return 0;
  const auto& work = *load->work;
  if (!counted(work.prompt_tokens) || !counted(work.prompt_seconds) || !counted(work.generated_tokens) ||
      !counted(work.generation_seconds))
    std::abort();
  // Rates from any figures give a limit no shorter than its floor.
  constexpr std::chrono::milliseconds floor(1000);
  if (const auto rates = tavrin::measured_rates(work); rates && tavrin::decode_limit(*rates, 512, 512, floor) < floor)
    std::abort();
  return 0;
}
