/*
 * Paces background tasks against the steady clock. plan_next_tick does the arithmetic without
 * waiting, and IntervalTimer::tick keeps the start and the last grid index between calls and
 * sleeps until the planned point. The two free functions below are one-off waits that differ only
 * in how a cancelled wait ends.
 */
#include "ai-platform/interval_timer.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tavrin::platform {

TickPlan plan_next_tick(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration period,
                        std::uint64_t last_index, std::chrono::steady_clock::time_point now) {
  // With a 10 s period and last_index 2, the next tick is due 30 s after the start.
  const auto due = start + period * static_cast<std::int64_t>(last_index + 1);
  if (now < due) return TickPlan{due, last_index + 1};
  // Late: at 47 s the index becomes 47 / 10 = 4, so the tick after this one is due at 50 s.
  return TickPlan{now, static_cast<std::uint64_t>((now - start) / period)};
}

// A zero or negative period becomes one clock unit, because plan_next_tick divides by it.
IntervalTimer::IntervalTimer(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration period)
    : timer_(executor), period_(std::max(period, std::chrono::steady_clock::duration(1))) {}

boost::asio::awaitable<void> IntervalTimer::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (!start_) {
    start_ = now;
    index_ = 0;
    co_return;
  }
  const TickPlan plan = plan_next_tick(*start_, period_, index_, now);
  index_ = plan.index;
  if (plan.at <= now) co_return;
  timer_.expires_at(plan.at);
  co_await timer_.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, period);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, period);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace tavrin::platform
