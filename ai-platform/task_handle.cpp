/*
 * Runs a coroutine on its own strand and lets other code wait for its end or cancel it. The handle
 * and the completion handler share one state, so dropping the handle neither stops the task nor
 * frees what its end still writes to. The end is recorded twice: a flag for quick checks and a
 * channel message that wakes a waiter.
 */
#include "ai-platform/task_handle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace tavrin::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct TaskHandle::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)), ended(executor, 1) {}
  std::atomic<bool> done{false};
  // The task runs on the strand, and the signal is emitted only there: a
  // cancellation signal is not safe to emit beside the operation it cancels.
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal abort;
  // One message when the task ends; a waiter that gets it puts it back for
  // the next.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
};

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>(executor);
  auto& state = *handle.state_;
  asio::co_spawn(state.strand, std::move(task),
                 asio::bind_cancellation_slot(state.abort.slot(), [state = handle.state_](std::exception_ptr) {
                   // Set before the message goes out, so a waiter that wakes already finds
                   // finished() true. The exception is ignored: a failed task ends like a
                   // successful one.
                   state->done.store(true, std::memory_order_release);
                   state->ended.try_send(boost::system::error_code{});
                 }));
  return handle;
}

void TaskHandle::abort() const {
  if (finished()) return;
  asio::post(state_->strand, [state = state_] {
    // Checked again because the task may have ended between the call and this turn on the strand.
    // Terminal is the cancellation type a spawned coroutine accepts by default.
    if (!state->done.load(std::memory_order_acquire)) state->abort.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !state_ || state_->done.load(std::memory_order_acquire); }

asio::awaitable<bool> TaskHandle::wait_for(std::chrono::milliseconds limit) const {
  // Also covers a default-constructed handle, whose null state must not be reached below.
  if (finished()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code received;
  boost::system::error_code slept;
  auto receive = state_->ended.async_receive(asio::redirect_error(asio::use_awaitable, received));
  auto sleep = timer.async_wait(asio::redirect_error(asio::use_awaitable, slept));
  // Errors go into the two codes instead of being thrown, so whichever wait completes first
  // decides, and the other is cancelled.
  auto first = co_await (std::move(receive) || std::move(sleep));
  if (first.index() == 0) {
    state_->ended.try_send(boost::system::error_code{});
    co_return true;
  }
  // The timer won, but the task may have ended at about the same moment, so the flag has the last
  // word.
  co_return finished();
}

}  // namespace tavrin::platform
