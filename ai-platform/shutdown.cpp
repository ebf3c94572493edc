/*
 * Keeps one cancelled flag and a callback list that copies of a token share; the mutex makes each
 * callback run either from the cancelling call or at once in on_cancel.
 */
#include "ai-platform/shutdown.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace tavrin::platform {

struct ShutdownToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::size_t next_id = 1;
  std::map<std::size_t, std::function<void()>> callbacks;
};

ShutdownToken::ShutdownToken() : state_(std::make_shared<State>()) {}

void ShutdownToken::cancel() {
  std::map<std::size_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.exchange(true)) return;
    callbacks.swap(state_->callbacks);
  }
  // Run with the mutex released, so a callback may itself call on_cancel or remove without
  // deadlock.
  for (auto& [id, callback] : callbacks) callback();
}

bool ShutdownToken::cancelled() const { return state_->cancelled.load(); }

std::size_t ShutdownToken::on_cancel(std::function<void()> callback) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load()) {
      const std::size_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  // Ids start at 1, so 0 matches no entry and passing it to remove does nothing.
  return 0;
}

void ShutdownToken::remove(std::size_t id) {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

}  // namespace tavrin::platform
