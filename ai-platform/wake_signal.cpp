/*
 * Lets a coroutine sleep on a timer that other threads can cut short. pending_ and waiter_ are
 * shared under the mutex: a raise made before the wait makes wait_for return at once, a later one
 * cancels its timer.
 */
#include "ai-platform/wake_signal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::platform {

void WakeSignal::raise() {
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
    timer = waiter_;
  }
  // Posted to the timer's executor because a timer must not be used from several threads at once;
  // the captured pointer keeps it alive until then.
  if (timer) boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

void WakeSignal::raise_if_waiting() {
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_) return;
    pending_ = true;
    timer = waiter_;
  }
  boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

boost::asio::awaitable<bool> WakeSignal::wait_for(std::chrono::steady_clock::duration timeout) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, timeout);
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    waiter_ = timer;
  }
  boost::system::error_code ignored;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  std::lock_guard lock(mutex_);
  if (waiter_ == timer) waiter_.reset();
  // pending_, not the timer's error code, tells a raise from a timeout.
  const bool woken = pending_;
  pending_ = false;
  co_return woken;
}

ShutdownWake::ShutdownWake(ShutdownToken token) : token_(std::move(token)) {
  // The callback shares ownership of the signal and does not refer to this object.
  id_ = token_.on_cancel([signal = signal_] { signal->raise(); });
}

ShutdownWake::~ShutdownWake() { token_.remove(id_); }

}  // namespace tavrin::platform
