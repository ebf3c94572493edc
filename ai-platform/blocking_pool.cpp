#include "ai-platform/blocking_pool.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavrin::platform {

namespace {

// The pool's threads outlive main, and one may still be inside a TLS exchange
// when the program exits. By default OpenSSL frees its global state at exit,
// and such a thread then meets freed locks and crashes. The first
// initialization decides, so this one runs before main.
[[gnu::constructor]] void keep_openssl_past_exit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() <= idle_) {
      wake_.notify_one();
      return;
    }
    if (threads_ >= blocking_pool_max_threads) return;  // waits for a busy thread
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      if (threads_ > 0) return;
      // No thread at all can be made: the caller's thread does the work
      // rather than leave it queued with no one to take it.
      auto inline_job = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      inline_job();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++idle_;
        const bool woken = wake_.wait_for(lock, blocking_pool_idle_time, [this] { return !queue_.empty(); });
        --idle_;
        if (!woken) {
          --threads_;
          return;
        }
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // what the job holds goes before the next wait
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// Never destroyed: idle threads wait on it while static destruction runs.
BlockingPool& pool() {
  static BlockingPool* const instance = new BlockingPool;
  return *instance;
}

}  // namespace

void submit_blocking(std::move_only_function<void()> job) { pool().submit(std::move(job)); }

}  // namespace tavrin::platform
