/*
 * Lets coroutines wait for a shared or an exclusive hold without blocking a thread. One first-come
 * queue serves both kinds: a request is granted at once only when nobody waits, and otherwise
 * release, run when a Hold goes, grants from the front. Lock state and queue change under mutex_,
 * while resumption is posted outside it.
 */
#include "ai-platform/async_rw_lock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace tavrin::platform {

namespace asio = boost::asio;

AsyncRwLock::Hold& AsyncRwLock::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::move(other.lock_);
    write_ = other.write_;
  }
  return *this;
}

AsyncRwLock::Hold::~Hold() { release(); }

void AsyncRwLock::Hold::release() {
  // Moving the pointer out first makes a second release do nothing, and the local copy keeps the
  // lock alive through the call.
  if (auto lock = std::move(lock_)) lock->release(write_);
}

asio::awaitable<AsyncRwLock::Hold> AsyncRwLock::read() { return acquire(false); }
asio::awaitable<AsyncRwLock::Hold> AsyncRwLock::write() { return acquire(true); }

asio::awaitable<AsyncRwLock::Hold> AsyncRwLock::acquire(bool write) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty() && grantable(write)) {
      take(write);
      co_return Hold(shared_from_this(), write);
    }
  }
  // Named, not a temporary: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto initiation = [self = shared_from_this(), write](auto handler) {
    std::unique_lock lock(self->mutex_);
    // The lock may have come free between the first look and now.
    if (self->queue_.empty() && self->grantable(write)) {
      self->take(write);
      lock.unlock();
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, asio::append(std::move(handler), Hold(self, write)));
      return;
    }
    // Fetched before the handler is moved into the queue, since it is read from the handler.
    asio::any_io_executor executor = asio::get_associated_executor(handler);
    self->queue_.push_back(Waiter{write, std::move(executor), std::move(handler)});
  };
  Hold hold = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Hold)>(initiation, asio::use_awaitable);
  co_return hold;
}

void AsyncRwLock::release(bool write) {
  std::vector<Waiter> granted;
  {
    std::lock_guard lock(mutex_);
    if (write) writer_ = false;
    else --readers_;
    while (!queue_.empty() && grantable(queue_.front().write)) {
      // Taken for the waiter before the mutex is dropped, so no newcomer can slip in ahead of its
      // resumption. Readers at the front can go together; a writer ends the round.
      take(queue_.front().write);
      granted.push_back(std::move(queue_.front()));
      queue_.pop_front();
      if (granted.back().write) break;
    }
  }
  // Each waiter resumes on its own executor, never inside this call.
  for (auto& waiter : granted)
    asio::post(waiter.executor, asio::append(std::move(waiter.handler), Hold(shared_from_this(), waiter.write)));
}

}  // namespace tavrin::platform
