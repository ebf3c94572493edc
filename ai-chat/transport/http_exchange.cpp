/*
 * Bridges a blocking transfer to a coroutine that reads it. `start` runs the exchange on the
 * blocking pool, where its callbacks push events; `next` takes a queued event or parks its handler
 * as the waiter, which a later push or cancel completes. Both sides share the State, so it
 * outlives the HttpExchange until the transfer's job is done. The `abandon` flag, once set, stays
 * set and ends the pushing side.
 */
#include "ai-chat/transport/http_exchange.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "ai-platform/blocking_pool.hpp"

namespace tavrin::chat {

namespace {
// Pieces the transfer may run ahead of its reader.
constexpr std::size_t max_queued_events = 32;
}  // namespace

// Holds one waiter at most, so a second `next` must not begin before the first has finished. A
// waiter is parked only when the queue is empty, which keeps events in order.
struct HttpExchange::State {
  std::mutex mutex;
  std::condition_variable room;
  std::deque<ExchangeEvent> queue;
  std::optional<boost::asio::any_completion_handler<void(ExchangeEvent)>> waiter;
  boost::asio::any_io_executor waiter_executor;
  // Keeps the runtime running while a wait is away.
  std::optional<boost::asio::executor_work_guard<boost::asio::any_io_executor>> waiter_work;
  bool waiter_watches = false;
  bool cancel_requested = false;
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);

  // Called with `mutex` held.
  void deliver(std::unique_lock<std::mutex>& lock, ExchangeEvent event) {
    auto handler = std::move(*waiter);
    // Cleared before the lock is released, so a push and a cancel can't both complete the same
    // handler. The handler is then posted, to run on the reader's executor instead of the calling
    // thread.
    waiter.reset();
    auto executor = waiter_executor;
    waiter_work.reset();
    lock.unlock();
    boost::asio::post(executor, [handler = std::move(handler), event = std::move(event)]() mutable {
      std::move(handler)(std::move(event));
    });
  }

  // From the transfer's thread. False once the reader has gone.
  bool push(ExchangeEvent event) {
    std::unique_lock lock(mutex);
    // Holds the transfer back when the reader is slow: with 32 events queued, the next push blocks
    // until `next` takes one or the exchange is abandoned.
    room.wait(lock, [&] { return queue.size() < max_queued_events || abandon->load(); });
    if (abandon->load()) return false;
    if (waiter && queue.empty()) {
      deliver(lock, std::move(event));
      return true;
    }
    queue.push_back(std::move(event));
    return true;
  }

  void cancel() {
    std::unique_lock lock(mutex);
    // Remembered even when nobody is waiting, so the next watching wait reports it. A parked wait
    // that does not watch is left alone.
    cancel_requested = true;
    if (waiter && waiter_watches) {
      abandon->store(true);
      room.notify_all();
      deliver(lock, ExchangeEvent{ExchangeEvent::Kind::cancelled});
    }
  }

  void drop() {
    std::lock_guard lock(mutex);
    abandon->store(true);
    room.notify_all();
  }
};

std::unique_ptr<HttpExchange> HttpExchange::start(std::shared_ptr<const platform::HttpClient> client,
                                                  platform::HttpExchangeRequest request) {
  auto state = std::make_shared<State>();
  // The client gets the same flag that `cancel` and `drop` set, not a copy of its value.
  request.abandon = state->abandon;
  platform::submit_blocking([state, client = std::move(client), request = std::move(request)]() mutable {
    request.on_head = [&](const platform::HttpClientHead& head) {
      return state->push(ExchangeEvent{ExchangeEvent::Kind::head, head.status});
    };
    request.on_piece = [&](std::string_view piece) {
      return state->push(ExchangeEvent{ExchangeEvent::Kind::piece, 0, std::string(piece)});
    };
    auto outcome = client->exchange(request);
    if (outcome) {
      // A stopped transfer pushes no event: its reader has gone or has been handed `cancelled`
      // already.
      state->push(ExchangeEvent{ExchangeEvent::Kind::end});
    } else if (outcome.error().kind != platform::HttpClientError::stopped) {
      ExchangeEvent failed{ExchangeEvent::Kind::failed};
      failed.failure = std::move(outcome.error());
      state->push(std::move(failed));
    }
  });
  return std::make_unique<HttpExchange>(std::move(state));
}

HttpExchange::~HttpExchange() { state_->drop(); }

boost::asio::awaitable<ExchangeEvent> HttpExchange::next(CancelToken* watch) {
  auto state = state_;
  std::uint64_t registration = 0;
  // Registered before the wait starts, so no cancellation slips between. If the token has already
  // fired, the callback runs right here and the wait then finds `cancel_requested` set.
  if (watch) registration = watch->on_cancel([state] { state->cancel(); });
  auto initiate = [state, watches = watch != nullptr](auto handler) {
    std::unique_lock lock(state->mutex);
    auto executor = boost::asio::get_associated_executor(handler);
    // Checked before the queue, so a cancellation wins over events that have already arrived.
    if (watches && state->cancel_requested) {
      state->abandon->store(true);
      state->room.notify_all();
      lock.unlock();
      boost::asio::post(executor, [handler = std::move(handler)]() mutable {
        std::move(handler)(ExchangeEvent{ExchangeEvent::Kind::cancelled});
      });
      return;
    }
    if (!state->queue.empty()) {
      auto event = std::move(state->queue.front());
      state->queue.pop_front();
      // Wakes a push that is blocked on a full queue.
      state->room.notify_all();
      lock.unlock();
      boost::asio::post(executor, [handler = std::move(handler), event = std::move(event)]() mutable {
        std::move(handler)(std::move(event));
      });
      return;
    }
    state->waiter.emplace(std::move(handler));
    state->waiter_executor = executor;
    state->waiter_work.emplace(boost::asio::make_work_guard(state->waiter_executor));
    state->waiter_watches = watches;
  };
  auto awaited = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ExchangeEvent)>(
      std::move(initiate), boost::asio::use_awaitable);
  ExchangeEvent event = co_await std::move(awaited);
  // Otherwise the token would keep the callback, and with it the State, after this wait is over.
  if (watch && registration) watch->forget(registration);
  co_return event;
}

}  // namespace tavrin::chat
