#pragma once
// A periodic tick for background tasks: the first at once, then one per
// period on the grid of the first. A tick that comes late is given at once,
// and the one after falls on the next point of the grid: missed ticks are
// skipped, never made up in a burst.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavrin::platform {

struct TickPlan {
  std::chrono::steady_clock::time_point at;  // `now` when the tick is late
  std::uint64_t index = 0;                   // grid points since the start
};

// The tick that follows the one of grid point `last_index`.
TickPlan plan_next_tick(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period,
                        std::uint64_t last_index, std::chrono::steady_clock::time_point now);

class IntervalTimer {
 public:
  IntervalTimer(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period);

  // Waits for the next tick; an aborted task ends here.
  boost::asio::awaitable<void> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::uint64_t index_ = 0;
};

// Waits `period` on the calling task's executor. A cancelled wait throws,
// which ends the calling task there.
boost::asio::awaitable<void> pause(std::chrono::milliseconds period);

// The same, but a cancelled wait ends early without an error.
boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds period);

}  // namespace tavrin::platform
