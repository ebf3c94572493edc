#pragma once
// The outcome of the last engine check of the backend view, kept for a
// short while so that repeated views of one engine run it once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai-core/engine/backend_availability.hpp"
#include "ai-platform/async_mutex.hpp"
#include "ai-platform/async_rw_lock.hpp"

namespace tavrin::server {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct BackendCheck {
  DeviceOutcome outcome;
  // "<engine id>:<engine sha256>:<storage layout revision>"
  std::string key;
  std::chrono::steady_clock::time_point stored;
  std::uint64_t checked_at = 0;  // Unix seconds
};

struct BackendCheckCache {
  // Shared by every backend view until its answer is built.
  std::shared_ptr<platform::AsyncRwLock> gate = std::make_shared<platform::AsyncRwLock>();
  // Held across the engine check, so checks run one at a time.
  std::shared_ptr<platform::AsyncMutex> mutex = std::make_shared<platform::AsyncMutex>();
  // Only under `mutex`; never written to disk.
  std::optional<BackendCheck> last;
  MonotonicClock now = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace tavrin::server
