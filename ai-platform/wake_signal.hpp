#pragma once
// A wake-up signal for one waiting task: a signal raised while nobody waits
// is kept for the next wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>

namespace tavrin::platform {

class WakeSignal {
 public:
  // Raises the signal; wakes the waiter, if any. Safe from any thread.
  void raise();
  // Waits until the signal is raised or `timeout` has passed. Returns true
  // when woken by the signal (which is then consumed).
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::shared_ptr<boost::asio::steady_timer> waiter_;
};

}  // namespace tavrin::platform
