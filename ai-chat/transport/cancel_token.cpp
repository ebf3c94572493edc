/*
 * Keeps a one-way cancelled flag and the callbacks waiting for it, both guarded by one mutex.
 * Callbacks run outside that mutex, so they may call the token again without deadlock.
 */
#include "ai-chat/transport/cancel_token.hpp"

#include <algorithm>

namespace tavrin::chat {

void CancelToken::cancel() {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  for (auto& [id, callback] : callbacks) callback();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::uint64_t CancelToken::on_cancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      callbacks_.emplace_back(++next_id_, std::move(callback));
      return next_id_;
    }
  }
  callback();
  // Real ids start at 1, so 0 tells the caller that nothing was registered.
  return 0;
}

void CancelToken::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace tavrin::chat
