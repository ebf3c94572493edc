#pragma once
// A cancellation that any thread may fire once; waits that watch it end at
// once when it fires.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin::chat {

class CancelToken {
 public:
  void cancel();
  bool cancelled() const;
  // Runs `callback` at the first cancel (at once when already cancelled);
  // the id forgets it again.
  std::uint64_t on_cancel(std::function<void()> callback);
  void forget(std::uint64_t id);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
};

using CancelHandle = std::shared_ptr<CancelToken>;

}  // namespace tavrin::chat
