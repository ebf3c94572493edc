#pragma once
// The measurement of the engine's rates around one chat completion: while it
// runs, a task polls the engine's slots, publishes the latest rate and phase
// and adds the rate to the resource history.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "ai-core/engine/generation_rate.hpp"
#include "ai-platform/task_handle.hpp"
#include "ai-server/startup/locked.hpp"

namespace tavrin::server {

struct AppState;

// More than the second the engine's task of an unstreamed answer waits for
// its next result before it looks whether its client has gone: each answer
// of the engine's loop to a poll starts that wait again, and polls closer
// together would keep it from ever looking.
inline constexpr std::chrono::milliseconds generation_poll_period{1250};
inline constexpr std::chrono::milliseconds slots_time_limit{750};
inline constexpr std::uint64_t slots_reply_limit = 262144;

// The current measurement. Locked before the resource history, never after.
struct GenerationTracker {
  std::uint64_t generation = 0;  // raised by each begin
  bool active = false;
  std::optional<double> tokens_per_second;  // of the latest poll
  std::optional<GenerationPhase> phase;     // with the rate
  std::optional<std::chrono::steady_clock::time_point> measured_at;
};

// Held by the request for as long as its completion runs; its end stops the
// polling and clears the figures, unless a newer measurement has begun.
class GenerationMetricsGuard {
 public:
  GenerationMetricsGuard() = default;
  GenerationMetricsGuard(std::shared_ptr<Locked<GenerationTracker>> tracker, platform::TaskHandle task,
                         std::uint64_t generation);
  GenerationMetricsGuard(GenerationMetricsGuard&& other) noexcept;
  GenerationMetricsGuard& operator=(GenerationMetricsGuard&& other) noexcept;
  GenerationMetricsGuard(const GenerationMetricsGuard&) = delete;
  GenerationMetricsGuard& operator=(const GenerationMetricsGuard&) = delete;
  ~GenerationMetricsGuard();

 private:
  void end();

  std::shared_ptr<Locked<GenerationTracker>> tracker_;
  platform::TaskHandle task_;
  std::uint64_t generation_ = 0;
};

// A new measurement, and its polling task on the caller's executor.
boost::asio::awaitable<GenerationMetricsGuard> begin_generation_metrics(const AppState& state,
                                                                        std::string_view base_url,
                                                                        std::string_view api_key);

}  // namespace tavrin::server
