#include "ai-platform/async_rw_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using Hold = AsyncRwLock::Hold;

// Each task takes its hold, notes it, and keeps it until told to let go.
struct RwLockScript {
  asio::io_context io;
  std::shared_ptr<AsyncRwLock> lock = std::make_shared<AsyncRwLock>();
  std::vector<std::string> granted;
  std::map<std::string, Hold> held;

  void start(std::string name, bool write) {
    asio::co_spawn(
        io,
        [this, name, write]() -> asio::awaitable<void> {
          Hold hold;
          if (write) hold = co_await lock->write();
          else hold = co_await lock->read();
          granted.push_back(name);
          held[name] = std::move(hold);
        },
        asio::detached);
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

TEST(AsyncRwLock, ReadersShareAndWritersWaitInArrivalOrder) {
  RwLockScript s;
  s.start("r1", false);
  s.start("r2", false);
  EXPECT_EQ(s.granted, (std::vector<std::string>{"r1", "r2"}));
  s.start("w1", true);
  s.start("r3", false);  // behind the waiting writer, though readers hold the lock
  s.start("w2", true);
  EXPECT_EQ(s.granted.size(), 2u);
  s.let_go("r1");
  EXPECT_EQ(s.granted.size(), 2u);
  s.let_go("r2");
  EXPECT_EQ(s.granted, (std::vector<std::string>{"r1", "r2", "w1"}));
  s.let_go("w1");
  EXPECT_EQ(s.granted, (std::vector<std::string>{"r1", "r2", "w1", "r3"}));
  s.let_go("r3");
  EXPECT_EQ(s.granted.back(), "w2");
  s.start("r4", false);
  EXPECT_EQ(s.granted.back(), "w2");
  s.let_go("w2");
  EXPECT_EQ(s.granted.back(), "r4");
}

TEST(AsyncRwLock, ReadersQueuedTogetherAreGrantedTogether) {
  RwLockScript s;
  s.start("w", true);
  s.start("r1", false);
  s.start("r2", false);
  s.start("w2", true);
  s.let_go("w");
  EXPECT_EQ(s.granted, (std::vector<std::string>{"w", "r1", "r2"}));
  s.let_go("r1");
  s.let_go("r2");
  EXPECT_EQ(s.granted.back(), "w2");
}

TEST(AsyncRwLock, HoldReleasedByMoveAndByHand) {
  RwLockScript s;
  s.start("w", true);
  Hold moved = std::move(s.held["w"]);
  s.held.erase("w");
  s.start("r", false);
  EXPECT_EQ(s.granted.size(), 1u);
  moved.release();
  EXPECT_FALSE(moved);
  s.run_ready();
  EXPECT_EQ(s.granted.back(), "r");
}

TEST(AsyncRwLock, WaitersOnManyThreads) {
  asio::io_context io(4);
  auto lock = std::make_shared<AsyncRwLock>();
  std::atomic<int> inside_writers = 0, inside_readers = 0, violations = 0, done = 0;
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        io,
        [&, write = i % 5 == 0]() -> asio::awaitable<void> {
          Hold hold;
          if (write) hold = co_await lock->write();
          else hold = co_await lock->read();
          auto& mine = write ? inside_writers : inside_readers;
          ++mine;
          if (inside_writers > 1 || (inside_writers == 1 && inside_readers > 0)) ++violations;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          --mine;
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done, 200);
  EXPECT_EQ(violations, 0);
}

}  // namespace
}  // namespace tavrin::platform
