#pragma once
#include <mutex>

namespace tavrin::server {

// A value and the plain mutex that guards it; held only for short sections
// that never suspend.
template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

}  // namespace tavrin::server
