#pragma once
// An asynchronous mutual-exclusion lock that guards no data: first come,
// first served. A waiter can be cancelled through the cancellation slot of
// its await (a timeout raced against it, or its task being stopped), and then
// leaves the queue without ever holding the lock.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrin::platform {

class AsyncMutex : public std::enable_shared_from_this<AsyncMutex> {
 public:
  // Released when it goes, on whatever thread; may be moved to another task.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    explicit operator bool() const { return mutex_ != nullptr; }
    void release();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<AsyncMutex> mutex) : mutex_(std::move(mutex)) {}
    std::shared_ptr<AsyncMutex> mutex_;
  };

  // Made with std::make_shared only: guards keep the mutex alive.
  AsyncMutex() = default;

  // Waits behind every earlier waiter. A cancelled wait ends with the
  // system error operation_aborted, thrown by the await.
  boost::asio::awaitable<Guard> lock();
  // The lock at once, or nothing when it is held or anyone waits for it.
  std::optional<Guard> try_lock();

 private:
  struct Waiter {
    std::uint64_t id = 0;
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(boost::system::error_code, Guard)> handler;
  };

  void unlock();
  void cancel_waiter(std::uint64_t id);

  std::mutex mutex_;
  bool held_ = false;
  std::uint64_t next_id_ = 0;
  std::deque<Waiter> queue_;
};

}  // namespace tavrin::platform
