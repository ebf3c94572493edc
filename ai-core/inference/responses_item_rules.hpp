#pragma once
// Rules on Responses items and chat message lists, shared by the request
// translation and the building of the Responses object. Values are compared
// with JSON equality: same kind, objects in any member order, 1 and 1.0 apart.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// Not an object: INVALID_REQUEST; the first member (in object order) outside
// `allowed`: UNSUPPORTED_PARAMETER naming it. Both 400.
Result<void> check_allowed_keys(const json::Value& value, std::initializer_list<std::string_view> allowed);

// The text of a JSON string, else INVALID_INPUT (400). Callers pass null for a missing member.
Result<std::string> require_json_string(const json::Value& value);

// The last object whose "role" is the text "user", scanned from the end.
std::optional<std::size_t> find_last_user_message(std::span<const json::Value> items);

// Lower-case hex SHA-256 of "[" + the first `count` messages as compact JSON,
// joined by "," + "]".
std::string messages_prefix_hash(std::span<const json::Value> messages, std::size_t count);

// Every announced call answered by tool messages before any other message
// and before the end; every tool message answering one pending call once.
// INVALID_INPUT, INVALID_TOOL_SEQUENCE or MISSING_TOOL_OUTPUT (400).
Result<void> check_tool_call_sequence(std::span<const json::Value> messages);

// Whether the items the opened `state` was sealed with stand right before
// the reasoning item at `position`, and the messages counted before the
// first of them hash to the state's "prefix". `message_counts[i]` is the
// number of messages that existed before item i was translated.
bool reasoning_state_precedes(std::span<const json::Value> items, std::size_t position, const json::Value& state,
                              std::span<const std::optional<std::size_t>> message_counts,
                              std::span<const json::Value> messages);

// Stable sort by the position of each item's "id" in `order`. The caller has
// checked that every id stands in `order` exactly once.
void sort_by_stream_order(json::Array& items, const json::Array& order);

}  // namespace tavrin
