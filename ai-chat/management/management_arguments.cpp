/*
 * Reads and checks the arguments of management requests; the readers give back a value or an error
 * code and leave the request unchanged. require_component_id builds on require_string_arg, and
 * optional_component_id on require_component_id. The id rule matters beyond this code, as ids that
 * pass it are joined into server paths.
 */
#include "ai-chat/management/management_arguments.hpp"

namespace tavrin::chat {

namespace {

// args_of returns a reference, so a missing member needs a value that outlives the call.
const json::Value null_value;

}  // namespace

// Works byte by byte, so a letter outside ASCII fails and the limit of 160 counts bytes.
bool is_component_id(std::string_view text) {
  if (text.empty() || text.size() > max_component_id_chars || text == "." || text == "..") return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The same number can be held as signed or unsigned, so both kinds are tested.
bool is_non_negative_integer(const json::Value& value) {
  return value.is_uint64() || (value.is_int64() && value.as_int64() >= 0);
}

ChatResult<std::string> require_string_arg(const json::Value& value, std::string_view name) {
  const json::Value* member = json::member(value, name);
  if (!member || !member->is_string()) return chat_failure("INVALID_ACTION");
  return std::string(member->as_string());
}

ChatResult<std::string> require_component_id(const json::Value& value, std::string_view name) {
  auto text = require_string_arg(value, name);
  if (text && !is_component_id(*text)) return chat_failure("INVALID_COMPONENT_ID");
  return text;
}

// A number or null counts as absent, but any text must be an id: 7 gives an empty optional, while
// "" and "a/b" give INVALID_COMPONENT_ID.
ChatResult<std::optional<std::string>> optional_component_id(const json::Value& value, std::string_view name) {
  const json::Value* member = json::member(value, name);
  if (!member || !member->is_string()) return std::optional<std::string>();
  auto id = require_component_id(value, name);
  if (!id) return std::unexpected(id.error());
  return std::optional<std::string>(std::move(*id));
}

// The size is taken from the compact form, so spacing in the request does not count.
ChatResult<json::Value> require_profile_arg(const json::Value& args, std::string_view refusal) {
  const json::Value* profile = json::member(args, "profile");
  if (!profile || !profile->is_object()) return chat_failure(refusal);
  if (json::write_compact(*profile).size() > max_profile_bytes) return chat_failure(refusal);
  return *profile;
}

bool use_admin_of(const json::Object& request) {
  const json::Value* value = request.if_contains("use_admin");
  return value && value->is_bool() && value->as_bool();
}

const json::Value& args_of(const json::Object& request) {
  const json::Value* args = request.if_contains("args");
  return args ? *args : null_value;
}

}  // namespace tavrin::chat
