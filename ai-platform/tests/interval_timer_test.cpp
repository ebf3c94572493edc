#include "ai-platform/interval_timer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <vector>

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ticks stay on the grid of the first; a late one is given at once and the
// one after falls on the next grid point, never a burst of the missed ones.
TEST(IntervalTimer, TicksStayOnTheGridAndSkipMissedOnes) {
  const Clock::time_point start = Clock::time_point{} + 1000s;
  struct Case {
    std::string name;
    std::uint64_t last_index;
    Clock::duration now;  // since the start
    Clock::duration at;   // of the planned tick, since the start
    std::uint64_t index;
  };
  const std::vector<Case> cases{
      {"on_time", 0, 10ms, 500ms, 1},
      {"just_before", 3, 1999ms, 2000ms, 4},
      {"exactly_due", 0, 500ms, 500ms, 1},
      {"late_by_a_little", 0, 700ms, 700ms, 1},
      {"late_by_three_periods", 0, 1700ms, 1700ms, 3},
      {"late_again_after_skipping", 3, 2600ms, 2600ms, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TickPlan plan = plan_next_tick(start, 500ms, c.last_index, start + c.now);
    EXPECT_EQ(plan.at - start, c.at);
    EXPECT_EQ(plan.index, c.index);
  }
  // After the late tick at 1700 ms, the next waits for 2000 ms.
  EXPECT_EQ(plan_next_tick(start, 500ms, 3, start + 1710ms).at - start, 2000ms);
}

TEST(IntervalTimer, FirstTickAtOnce) {
  boost::asio::io_context io;
  auto ticks = [&]() -> boost::asio::awaitable<int> {
    IntervalTimer timer(co_await boost::asio::this_coro::executor, 1h);
    co_await timer.tick();
    co_return 1;
  };
  auto result = boost::asio::co_spawn(io, ticks(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 1);
}

}  // namespace
}  // namespace tavrin::platform
