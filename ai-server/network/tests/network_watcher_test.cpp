/*
 * Drives the network watcher task on a private io_context with a counting sender in place of the
 * updater, then checks how many requests went out. A test ends only when the watcher returns, so
 * the ones in service mode cancel the shutdown token, from within the sender or from a second
 * thread. Intervals of 1 ms let the clock bring requests; those of an hour rule it out.
 */
#include "ai-server/network/network_watcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::ShutdownToken;

struct Watch {
  AppState state = tavrin::testing::make_test_state(tavrin::testing::temp_folder("network-watch"));
  std::shared_ptr<int> sent = std::make_shared<int>(0);

  // Counts each request; `after` runs once a request has gone out.
  ReconcileSender sender(std::function<void(int)> after) {
    // The closure shares ownership of the counter, so the test can still read it after the sender
    // has been moved into the task.
    return [sent = sent, after = std::move(after)]() -> asio::awaitable<void> {
      after(++*sent);
      co_return;
    };
  }
  void run(ReconcileSender send, bool service, std::chrono::steady_clock::duration interval) {
    asio::io_context io;
    // With use_future, an exception thrown in the watcher is kept and rethrown by get() below,
    // failing the test.
    auto done = asio::co_spawn(io, network_watcher_task(state, std::move(send), service, interval), asio::use_future);
    io.run();
    done.get();
  }
};

TEST(NetworkWatcher, OutsideServiceModeNothingIsSent) {
  Watch watch;
  watch.run(watch.sender([](int) {}), false, 1ms);
  EXPECT_EQ(*watch.sent, 0);
}

TEST(NetworkWatcher, OneRequestPerIntervalUntilShutdown) {
  Watch watch;
  ShutdownToken token = watch.state.shutdown;
  watch.run(watch.sender([token](int count) mutable {
              // Cancelled from inside the third request, so a fourth would show that the watcher
              // missed the shutdown.
              if (count == 3) token.cancel();
            }),
            true, 1ms);
  EXPECT_EQ(*watch.sent, 3) << "none after the shutdown";
}

TEST(NetworkWatcher, AChangeNoticeSendsAtOnce) {
  Watch watch;
  ShutdownToken token = watch.state.shutdown;
  // An hour's interval: only the notice can bring the request.
  watch.state.network_change->raise();
  watch.run(watch.sender([token](int) mutable { token.cancel(); }), true, 1h);
  EXPECT_EQ(*watch.sent, 1);
}

TEST(NetworkWatcher, ShutdownDuringTheWaitEndsWithoutARequest) {
  Watch watch;
  // Cancels from another thread, 50 ms in, while run() blocks this one.
  std::thread stopper([token = watch.state.shutdown]() mutable {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  watch.run(watch.sender([](int) {}), true, 1h);
  stopper.join();
  EXPECT_EQ(*watch.sent, 0);
}

}  // namespace
}  // namespace tavrin::server
