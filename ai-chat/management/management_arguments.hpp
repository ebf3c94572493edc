#pragma once
// The argument rules shared by the administration actions.
#include <string>
#include <string_view>

#include "ai-chat/application/chat_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {

inline constexpr std::size_t max_component_id_chars = 160;
inline constexpr std::size_t max_profile_bytes = 65'536;

// 1 to 160 of A-Z, a-z, 0-9, ".", "_", "-"; neither "." nor "..".
bool is_component_id(std::string_view text);
// An integer of 0 or more (a number with a fraction part is not one).
bool is_non_negative_integer(const json::Value& value);

// The member of an object as text; INVALID_ACTION otherwise.
ChatResult<std::string> require_string_arg(const json::Value& value, std::string_view name);
// INVALID_ACTION when missing or not text, INVALID_COMPONENT_ID when not an id.
ChatResult<std::string> require_component_id(const json::Value& value, std::string_view name);
// An optional component id: read only when present as text.
ChatResult<std::optional<std::string>> optional_component_id(const json::Value& value, std::string_view name);
// A profile object whose compact text is at most 65,536 bytes, else `refusal`.
ChatResult<json::Value> require_profile_arg(const json::Value& args, std::string_view refusal);

// True only for the JSON boolean true.
bool use_admin_of(const json::Object& request);
// "args", null when missing.
const json::Value& args_of(const json::Object& request);

}  // namespace tavrin::chat
