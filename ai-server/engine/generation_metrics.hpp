#pragma once
// The measurement of the engine's rates around one chat completion. The
// sampler behind it comes with the generation view; the request path already
// holds the guard for as long as a completion runs.
#include <string_view>

namespace tavrin::server {

struct AppState;

class GenerationMetricsGuard {
 public:
  GenerationMetricsGuard() = default;
  GenerationMetricsGuard(GenerationMetricsGuard&&) = default;
  GenerationMetricsGuard& operator=(GenerationMetricsGuard&&) = default;
};

inline GenerationMetricsGuard begin_generation_metrics(const AppState&, std::string_view /*base_url*/,
                                                       std::string_view /*api_key*/) {
  return {};
}

}  // namespace tavrin::server
