#pragma once
// An asynchronous read-write lock that guards no data: first come, first
// served, so readers asking after a waiting writer queue behind it.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace tavrin::platform {

class AsyncRwLock : public std::enable_shared_from_this<AsyncRwLock> {
 public:
  // Released when it goes, on whatever thread.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();
    explicit operator bool() const { return lock_ != nullptr; }
    void release();

   private:
    friend class AsyncRwLock;
    Hold(std::shared_ptr<AsyncRwLock> lock, bool write) : lock_(std::move(lock)), write_(write) {}
    std::shared_ptr<AsyncRwLock> lock_;
    bool write_ = false;
  };

  // Made with std::make_shared only: holds keep the lock alive.
  AsyncRwLock() = default;

  boost::asio::awaitable<Hold> read();
  boost::asio::awaitable<Hold> write();

 private:
  struct Waiter {
    bool write = false;
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void(Hold)> handler;
  };

  boost::asio::awaitable<Hold> acquire(bool write);
  bool grantable(bool write) const { return write ? readers_ == 0 && !writer_ : !writer_; }
  void take(bool write) {
    if (write) writer_ = true;
    else ++readers_;
  }
  void release(bool write);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> queue_;
};

}  // namespace tavrin::platform
