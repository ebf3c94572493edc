#include "ai-platform/async_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ai-core/api_error.hpp"

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using Guard = AsyncMutex::Guard;

// Each task takes the lock, notes it, and keeps it until told to let go.
struct MutexScript {
  asio::io_context io;
  std::shared_ptr<AsyncMutex> mutex = std::make_shared<AsyncMutex>();
  std::vector<std::string> granted;
  std::vector<std::string> aborted;
  std::map<std::string, Guard> held;
  std::map<std::string, asio::cancellation_signal> signals;

  void start(const std::string& name) {
    asio::co_spawn(
        io,
        [this, name]() -> asio::awaitable<void> {
          try {
            Guard guard = co_await mutex->lock();
            granted.push_back(name);
            held[name] = std::move(guard);
          } catch (const boost::system::system_error& error) {
            if (error.code() == asio::error::operation_aborted) aborted.push_back(name);
          }
        },
        asio::bind_cancellation_slot(signals[name].slot(), asio::detached));
    run_ready();
  }
  void let_go(const std::string& name) {
    held.erase(name);
    run_ready();
  }
  void run_ready() {
    io.restart();
    io.poll();
  }
};

TEST(AsyncMutex, WaitersAreServedInArrivalOrderAndTryLockNeverJumpsTheQueue) {
  MutexScript s;
  s.start("a");
  s.start("b");
  s.start("c");
  EXPECT_EQ(s.granted, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(s.mutex->try_lock());  // held
  s.let_go("a");
  EXPECT_EQ(s.granted, (std::vector<std::string>{"a", "b"}));
  s.start("d");
  s.held.erase("b");
  // Freed, but "c" waits: the lock went to it in the same step.
  EXPECT_FALSE(s.mutex->try_lock());
  s.run_ready();
  EXPECT_EQ(s.granted, (std::vector<std::string>{"a", "b", "c"}));
  s.let_go("c");
  s.let_go("d");
  EXPECT_EQ(s.granted, (std::vector<std::string>{"a", "b", "c", "d"}));
  auto guard = s.mutex->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(*guard);
  EXPECT_FALSE(s.mutex->try_lock());
  s.start("e");
  EXPECT_EQ(s.granted.size(), 4u);
  guard.reset();
  s.run_ready();
  EXPECT_EQ(s.granted.back(), "e");
}

TEST(AsyncMutex, GuardMovedToAnotherTaskKeepsTheLockUntilItGoes) {
  MutexScript s;
  auto handed = std::make_shared<asio::steady_timer>(s.io, asio::steady_timer::time_point::max());
  std::optional<Guard> passed;
  bool released_by_receiver = false;
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ignored;
        co_await handed->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        Guard mine = std::move(*passed);
        passed.reset();
        EXPECT_FALSE(s.mutex->try_lock());
        mine.release();
        EXPECT_FALSE(mine);
        mine.release();  // a second release does nothing
        released_by_receiver = true;
      },
      asio::detached);
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        Guard guard = co_await s.mutex->lock();
        passed.emplace(std::move(guard));
        EXPECT_FALSE(guard);
        handed->cancel();
      },
      asio::detached);
  s.run_ready();
  EXPECT_TRUE(released_by_receiver);
  EXPECT_TRUE(s.mutex->try_lock());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueAndNeverHoldsTheLock) {
  MutexScript s;
  s.start("a");
  s.start("b");
  s.start("c");
  s.signals["b"].emit(asio::cancellation_type::terminal);
  s.run_ready();
  EXPECT_EQ(s.aborted, (std::vector<std::string>{"b"}));
  s.let_go("a");
  EXPECT_EQ(s.granted, (std::vector<std::string>{"a", "c"}));
  // Cancelling a waiter that already holds the lock changes nothing.
  s.signals["c"].emit(asio::cancellation_type::terminal);
  s.run_ready();
  EXPECT_EQ(s.aborted.size(), 1u);
  EXPECT_FALSE(s.mutex->try_lock());
  s.let_go("c");
  EXPECT_TRUE(s.mutex->try_lock());
}

TEST(AsyncMutex, WaitRacedAgainstATimeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto mutex = std::make_shared<AsyncMutex>();
  auto holder = mutex->try_lock();
  ASSERT_TRUE(holder);
  bool timed_out = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        auto wait = mutex->lock();
        auto timeout = timer.async_wait(asio::use_awaitable);
        auto first = co_await (std::move(wait) || std::move(timeout));
        timed_out = first.index() == 1;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(timed_out);
  holder.reset();
  // The timed-out waiter is gone: the freed lock is free for anyone.
  EXPECT_TRUE(mutex->try_lock());
}

TEST(AsyncMutex, OneHolderAtATimeOnManyThreads) {
  asio::io_context io(4);
  auto mutex = std::make_shared<AsyncMutex>();
  std::atomic<int> inside = 0, violations = 0, done = 0;
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          Guard guard;
          if (i % 3 == 0) {
            auto tried = mutex->try_lock();
            if (!tried) {
              ++done;
              co_return;
            }
            guard = std::move(*tried);
          } else {
            guard = co_await mutex->lock();
          }
          if (++inside > 1) ++violations;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          --inside;
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 200);
  EXPECT_EQ(violations, 0);
  EXPECT_TRUE(mutex->try_lock());
}

// Creating a server folder takes the process-wide lock without waiting.
TEST(ServerFolderLock, SecondCreationIsBusyUntilTheFirstEnds) {
  auto mutex = std::make_shared<AsyncMutex>();
  auto first = server_folder_guard_or_busy(mutex->try_lock());
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = server_folder_guard_or_busy(mutex->try_lock());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), (ApiError{"SERVER_FOLDER_BUSY", 409}));
  first->release();
  EXPECT_TRUE(server_folder_guard_or_busy(mutex->try_lock()));
}

}  // namespace
}  // namespace tavrin::platform
