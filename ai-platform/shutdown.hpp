#pragma once
// The one shutdown token: cancelled once by a stop control, an interrupt or a
// fatal listener error, watched by every task.
#include <cstddef>
#include <functional>
#include <memory>

namespace tavrin::platform {

class ShutdownToken {
 public:
  ShutdownToken();

  void cancel();
  bool cancelled() const;

  // Runs `callback` once when the token is cancelled (at once when it already
  // is). The returned id removes it again.
  std::size_t on_cancel(std::function<void()> callback);
  void remove(std::size_t id);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::platform
