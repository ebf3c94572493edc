#include "ai-platform/task_handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <thread>

#include "ai-platform/interval_timer.hpp"

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;


asio::awaitable<void> failing() {
  co_await pause(1ms);
  throw std::runtime_error("a task's failure is its own");
}

TEST(TaskHandle, WaitsForTheEndWithinItsLimit) {
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::thread second([&] { io.run(); });

  auto checks = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // A long task is not waited for past the limit, and is still running after.
    TaskHandle slow = TaskHandle::spawn(executor, pause(300ms));
    EXPECT_FALSE(co_await slow.wait_for(20ms));
    EXPECT_FALSE(slow.finished());

    // A task that already ended, and one that ends while waited for: every
    // waiter sees the end, however often it asks.
    TaskHandle quick = TaskHandle::spawn(executor, pause(1ms));
    EXPECT_TRUE(co_await quick.wait_for(10s));
    EXPECT_TRUE(co_await quick.wait_for(0ms));
    TaskHandle later = TaskHandle::spawn(executor, pause(50ms));
    EXPECT_TRUE(co_await later.wait_for(10s));
    EXPECT_TRUE(co_await later.wait_for(10s));

    // A failure ends the task like any end.
    TaskHandle broken = TaskHandle::spawn(executor, failing());
    EXPECT_TRUE(co_await broken.wait_for(10s));
    // An empty handle has nothing to wait for.
    const TaskHandle empty;
    EXPECT_TRUE(co_await empty.wait_for(0ms));
  };
  asio::co_spawn(io, checks(), asio::use_future).get();
  work.reset();
  runner.join();
  second.join();
}

// An abort ends a task at the await it is in, from another thread too;
// aborting an ended task, or an empty handle, does nothing.
TEST(TaskHandle, AbortEndsTheTaskAtItsAwait) {
  asio::io_context io(2);
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::thread second([&] { io.run(); });

  auto reached_end = std::make_shared<std::atomic<bool>>(false);
  auto long_task = [](std::shared_ptr<std::atomic<bool>> reached) -> asio::awaitable<void> {
    co_await pause(10min);
    reached->store(true);
  };
  TaskHandle task = TaskHandle::spawn(io.get_executor(), long_task(reached_end));
  std::thread([task] { task.abort(); }).join();
  auto waited = asio::co_spawn(io, task.wait_for(60s), asio::use_future);
  EXPECT_TRUE(waited.get());
  EXPECT_FALSE(reached_end->load());
  task.abort();
  TaskHandle().abort();

  // A task that catches the abort at one await is stopped at the next.
  auto stubborn = [](std::shared_ptr<std::atomic<bool>> reached) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10min);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await pause(10min);
    reached->store(true);
  };
  auto reached_stubborn = std::make_shared<std::atomic<bool>>(false);
  TaskHandle other = TaskHandle::spawn(io.get_executor(), stubborn(reached_stubborn));
  other.abort();
  auto waited_other = asio::co_spawn(io, other.wait_for(60s), asio::use_future);
  EXPECT_TRUE(waited_other.get());
  EXPECT_FALSE(reached_stubborn->load());

  work.reset();
  runner.join();
  second.join();
}

}  // namespace
}  // namespace tavrin::platform
