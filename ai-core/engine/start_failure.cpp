/*
 * Tells the start failures of an engine apart by error code and works out how long a failed start
 * is still held back.
 */
#include "ai-core/engine/start_failure.hpp"

#include <algorithm>

namespace tavrin {

bool is_engine_start_failure(const ApiError& error) {
  return error.code == "ENGINE_START_FAILED" || error.code == "ENGINE_START_TIMEOUT";
}

std::optional<std::uint64_t> retry_after_seconds(const EngineStartFailure& failure,
                                                 std::chrono::steady_clock::time_point now) {
  if (now >= failure.held_until) return std::nullopt;
  // Rounding up keeps a caller who waits that long from returning early: 1.2 seconds left gives 2.
  const auto left = std::chrono::ceil<std::chrono::seconds>(failure.held_until - now).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(1, left));
}

}  // namespace tavrin
