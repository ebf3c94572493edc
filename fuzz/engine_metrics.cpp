// The engine's "/metrics" answer as the liveness watch reads it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/engine/engine_metrics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto load = tavrin::parse_engine_metrics(text);
  if (load && (!std::isfinite(load->decodes) || load->decodes < 0 || !std::isfinite(load->requests_processing) ||
               load->requests_processing < 0))
    std::abort();
  return 0;
}
