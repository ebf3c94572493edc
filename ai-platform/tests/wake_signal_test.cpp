#include "ai-platform/wake_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool run(asio::io_context& io, asio::awaitable<bool> work) {
  auto result = asio::co_spawn(io, std::move(work), asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

TEST(WakeSignal, RaiseIsKeptForTheNextWaitButRaiseIfWaitingIsNot) {
  asio::io_context io;
  WakeSignal signal;
  signal.raise();
  EXPECT_TRUE(run(io, signal.wait_for(30s))) << "the kept permit returns at once";
  EXPECT_FALSE(run(io, signal.wait_for(20ms))) << "and is used up";
  signal.raise_if_waiting();
  EXPECT_FALSE(run(io, signal.wait_for(20ms))) << "nobody waited: nothing is kept";
}

TEST(WakeSignal, RaiseIfWaitingWakesAWaiter) {
  asio::io_context io;
  WakeSignal signal;
  bool woken = false;
  asio::co_spawn(io, signal.wait_for(30s), [&](std::exception_ptr, bool result) { woken = result; });
  // Raised once the waiter stands, from another task.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer later(co_await asio::this_coro::executor, 20ms);
        co_await later.async_wait(asio::use_awaitable);
        signal.raise_if_waiting();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace tavrin::platform
