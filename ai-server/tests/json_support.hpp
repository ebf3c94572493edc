#pragma once
// JSON a test writes out as text, parsed; text that is not JSON throws, which
// fails the test.
#include <string>
#include <string_view>

#include "ai-core/json/json.hpp"

namespace tavrin::testing {

inline json::Value parse_json(std::string_view text) { return json::parse_value(text).value(); }

// The messages of a chat body, as compact JSON text.
inline std::string messages_of(const json::Value& chat) { return json::write_compact(chat.at("messages")); }

}  // namespace tavrin::testing
