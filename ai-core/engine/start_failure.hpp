#pragma once
// A start of the engine that failed: what the engine printed before it
// ended, and until when the same start is not tried again.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"

namespace tavrin {

struct EngineStartFailure {
  // The engine identity key of the target that was asked for.
  std::string identity_key;
  ApiError error;
  // The engine's last lines before it ended (start_output_text), or empty.
  std::string output;
  // The engine process that does not end, for ENGINE_PROCESS_NOT_ENDING.
  std::optional<std::int64_t> process;
  // Unix seconds.
  std::uint64_t failed_at = 0;
  std::chrono::steady_clock::time_point held_until;
};

// The failures a retry cannot outrun: the engine ran, and ended or never
// answered, before it was ready.
bool is_engine_start_failure(const ApiError& error);

// A start refused while a killed engine process that has not ended holds
// memory that a new engine beside it would need; it names that process.
inline constexpr std::string_view engine_not_ending_code = "ENGINE_PROCESS_NOT_ENDING";

// Whole seconds from `now` until the hold ends, at least 1; nothing once it
// has ended.
std::optional<std::uint64_t> retry_after_seconds(const EngineStartFailure& failure,
                                                 std::chrono::steady_clock::time_point now);

}  // namespace tavrin
