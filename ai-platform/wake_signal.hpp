#pragma once
// A wake-up signal for one waiting task: a signal raised while nobody waits
// is kept for the next wait.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>

#include "ai-platform/shutdown.hpp"

namespace tavrin::platform {

class WakeSignal {
 public:
  // Raises the signal; wakes the waiter, if any. Safe from any thread.
  void raise();
  // Wakes the waiter only if one waits now; keeps nothing for a later wait.
  void raise_if_waiting();
  // Waits until the signal is raised or `timeout` has passed. Returns true
  // when woken by the signal (which is then consumed).
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration timeout);

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::shared_ptr<boost::asio::steady_timer> waiter_;
};

// A wake signal raised when the shutdown token is cancelled, for as long as
// this lives: a task's waits end at once when the server stops.
class ShutdownWake {
 public:
  explicit ShutdownWake(ShutdownToken token);
  ~ShutdownWake();
  ShutdownWake(const ShutdownWake&) = delete;
  ShutdownWake& operator=(const ShutdownWake&) = delete;

  WakeSignal& signal() const { return *signal_; }

 private:
  ShutdownToken token_;
  std::shared_ptr<WakeSignal> signal_ = std::make_shared<WakeSignal>();
  std::size_t id_ = 0;
};

}  // namespace tavrin::platform
