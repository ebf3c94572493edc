#include "ai-platform/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/run_sync.hpp"

namespace tavrin::platform {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using tavrin::testing::run_sync;

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(BlockingPool, ResultsVoidAndExceptionsComeBack) {
  auto number = run_sync(run_blocking([] { return 42; }));
  ASSERT_TRUE(number);
  EXPECT_EQ(*number, 42);

  auto owned = run_sync(run_blocking([] { return std::make_unique<std::string>("moved out"); }));
  ASSERT_TRUE(owned);
  EXPECT_EQ(**owned, "moved out");

  std::atomic<bool> ran = false;
  auto nothing = run_sync(run_blocking([&ran] { ran = true; }));
  EXPECT_TRUE(nothing);
  EXPECT_TRUE(ran);

  auto failed = run_sync(run_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(failed);
  try {
    std::rethrow_exception(failed.error());
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "disk on fire");
  }
}

// The work runs away from the runtime's thread; the coroutine comes back to it.
TEST(BlockingPool, AwaitingTaskResumesOnItsOwnExecutor) {
  const auto runtime_thread = std::this_thread::get_id();
  auto observed = run_sync([]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto work = run_blocking([] { return std::this_thread::get_id(); });
    auto worker = co_await std::move(work);
    co_return std::pair{*worker, std::this_thread::get_id()};
  }());
  EXPECT_NE(observed.first, runtime_thread);
  EXPECT_EQ(observed.second, runtime_thread);
}

// A runtime may be destroyed as soon as the last of its work is back. By then
// no pool thread may hold a copy of a strand: a strand's state lives in the
// runtime, and dropping the last copy of it touches the runtime.
TEST(BlockingPool, ARuntimeCanEndAsSoonAsItsStrandsWorkIsBack) {
  for (int round = 0; round < 300; ++round) {
    auto io = std::make_unique<asio::io_context>();
    for (int i = 0; i < 16; ++i) {
      asio::co_spawn(
          asio::make_strand(*io), []() -> asio::awaitable<void> { co_await run_blocking([] {}); }, asio::detached);
    }
    io->run();
    io.reset();
  }
  // A sanitizer's report from a pool thread ends the process once written.
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Past the bound, work waits for a thread instead of getting one; all of it
// is done in the end, and the threads made for a burst go once idle.
TEST(BlockingPool, WorkBeyondTheBoundWaitsItsTurnAndIdleThreadsEnd) {
  const std::size_t baseline = thread_count();
  constexpr std::size_t tasks = blocking_pool_max_threads + 8;
  std::mutex mutex;
  std::condition_variable released_signal;
  bool released = false;
  std::atomic<std::size_t> running = 0;
  std::atomic<std::size_t> peak = 0;
  std::atomic<std::size_t> finished = 0;

  asio::io_context io;
  for (std::size_t i = 0; i < tasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto hold_until_released = [&] {
            const std::size_t now = ++running;
            for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            std::unique_lock lock(mutex);
            released_signal.wait(lock, [&] { return released; });
            --running;
          };
          auto work = run_blocking(std::move(hold_until_released));
          auto done = co_await std::move(work);
          if (done) ++finished;
        },
        asio::detached);
  }
  std::thread runtime([&] { io.run(); });

  EXPECT_TRUE(eventually([&] { return running.load() == blocking_pool_max_threads; }));
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_signal.notify_all();
  runtime.join();
  EXPECT_EQ(finished.load(), tasks);
  EXPECT_EQ(peak.load(), blocking_pool_max_threads);
  EXPECT_TRUE(eventually([&] { return thread_count() < baseline + 16; }, std::chrono::seconds(60)))
      << thread_count() << " threads, " << baseline << " before";
}

// Static destruction runs while a pool thread waits idle; the process still
// ends cleanly.
TEST(BlockingPoolDeathTest, ProcessExitsCleanlyWithIdleThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto value = run_sync(run_blocking([] { return 7; }));
        std::exit(value && *value == 7 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// A pool job may still be inside OpenSSL when the program exits: the exit
// must not free OpenSSL's state under it (it crashed most exits before).
TEST(BlockingPoolDeathTest, ProcessExitsCleanlyWhileAJobIsInsideOpenSsl) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static std::atomic<bool> started{false};
  for (int round = 0; round < 3; ++round) {
    EXPECT_EXIT(
        {
          submit_blocking([] {
            for (;;) {
              EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
              started = true;
            }
          });
          while (!started) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tavrin::platform
