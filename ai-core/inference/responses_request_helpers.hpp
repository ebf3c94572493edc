#pragma once
// Small decisions the translation of a Responses request takes as it walks
// the request. Text comparisons are exact and case-sensitive.
#include <cstdint>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

inline constexpr std::uint64_t context_window_minimum = 512;
inline constexpr std::uint64_t context_window_maximum = 262'144;

// The `context` of `reasoning`: only null, "auto" and "current_turn" are served.
bool unsupported_reasoning_context(const json::Value& context);

// A non-negative integer from 512 to 262144 (4096.0 is not one), else
// INVALID_CONTEXT_WINDOW (400).
Result<std::uint64_t> check_context_window(const json::Value& window);

// An assistant message with a `tool_calls` array and no `reasoning_content`
// member at all: a following function call joins it.
bool takes_more_tool_calls(const json::Value& message);

// Every `detail` of an input image but "auto".
bool unsupported_image_detail(const json::Value& detail);

// Whether strict mode takes `parameters` as a function's schema: an object
// schema whose every object lists all its properties in `required` and has
// `additionalProperties` false, made only of the keywords strict mode knows.
// A function tool that gives no `strict` is strict exactly then.
bool strict_mode_takes(const json::Value& parameters);

}  // namespace tavrin
