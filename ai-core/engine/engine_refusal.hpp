#pragma once
// An engine's answer outside 2xx to one request: what its client is told,
// and what the administrator is shown of the engine's own words.
#include <cstddef>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"

namespace tavrin {

// What is kept of an engine's message: as much as of its start-time output.
inline constexpr std::size_t engine_refusal_limit = 2047;

// The one rule for such an answer. A 4xx, or a 5xx that came whole
// (`complete`) from an engine that still serves (`well`), is the engine
// refusing this request: ENGINE_REQUEST_REJECTED (400), which no retry
// mends, and the engine stays. Any other is the engine failing:
// ENGINE_UNAVAILABLE (503).
ApiError engine_refusal_error(unsigned status, bool complete, bool well);

// The message of an error body, {"error":{"message"}} as llama-server
// writes it, else the body's text: invalid UTF-8 replaced, control
// characters as spaces, trimmed, at most engine_refusal_limit bytes.
std::string engine_refusal_message(std::string_view body);

}  // namespace tavrin
