#include "ai-platform/async_mutex.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::platform {

namespace asio = boost::asio;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { release(); }

void AsyncMutex::Guard::release() {
  if (auto mutex = std::move(mutex_)) mutex->unlock();
}

namespace {

// Each waiter resumes on its own executor, never inside the call that
// decided its outcome. Its cancellation handler is taken out first: the
// slot belongs to the waiter, and the wait is over.
template <class Handler>
void complete(asio::any_io_executor executor, Handler handler, boost::system::error_code ec, AsyncMutex::Guard guard) {
  asio::post(executor, [handler = std::move(handler), ec, guard = std::move(guard)]() mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec, std::move(guard));
  });
}

}  // namespace

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_ || !queue_.empty()) return std::nullopt;
  held_ = true;
  return Guard(shared_from_this());
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto initiation = [self = shared_from_this()](auto handler) {
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    std::unique_lock lock(self->mutex_);
    // The lock may have come free between the first look and now.
    if (!self->held_ && self->queue_.empty()) {
      self->held_ = true;
      lock.unlock();
      complete(std::move(executor), std::move(handler), {}, Guard(self));
      return;
    }
    const std::uint64_t id = self->next_id_++;
    Waiter& waiter = self->queue_.emplace_back(Waiter{id, std::move(executor), std::move(handler)});
    // Taken from the stored handler: moving a coroutine's handler drops what
    // was put in its slot before the move.
    auto slot = asio::get_associated_cancellation_slot(waiter.handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<AsyncMutex>(self), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto mutex = weak.lock()) mutex->cancel_waiter(id);
      });
    }
  };
  Guard guard = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Guard)>(
      initiation, asio::use_awaitable);
  co_return guard;
}

void AsyncMutex::unlock() {
  std::optional<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the first waiter: nobody can take it in between.
    next.emplace(std::move(queue_.front()));
    queue_.pop_front();
  }
  complete(std::move(next->executor), std::move(next->handler), {}, Guard(shared_from_this()));
}

void AsyncMutex::cancel_waiter(std::uint64_t id) {
  std::optional<Waiter> cancelled;
  {
    std::lock_guard lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id != id) continue;
      cancelled.emplace(std::move(*it));
      queue_.erase(it);
      break;
    }
  }
  // Already granted: the grant is on its way and the waiter holds the lock.
  if (!cancelled) return;
  complete(std::move(cancelled->executor), std::move(cancelled->handler), asio::error::operation_aborted, Guard());
}

}  // namespace tavrin::platform
