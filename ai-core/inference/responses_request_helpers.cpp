#include "ai-core/inference/responses_request_helpers.hpp"

namespace tavrin {

bool unsupported_reasoning_context(const json::Value& context) {
  if (context.is_null()) return false;
  return !context.is_string() || (context.get_string() != "auto" && context.get_string() != "current_turn");
}

Result<std::uint64_t> check_context_window(const json::Value& window) {
  std::uint64_t value = 0;
  if (window.is_uint64())
    value = window.get_uint64();
  else if (window.is_int64() && window.get_int64() >= 0)
    value = static_cast<std::uint64_t>(window.get_int64());
  else
    return std::unexpected(api_error_bad_request("INVALID_CONTEXT_WINDOW"));
  if (value < context_window_minimum || value > context_window_maximum)
    return std::unexpected(api_error_bad_request("INVALID_CONTEXT_WINDOW"));
  return value;
}

bool takes_more_tool_calls(const json::Value& message) {
  const json::Object* object = message.if_object();
  if (!object) return false;
  const json::Value* role = object->if_contains("role");
  const json::Value* calls = object->if_contains("tool_calls");
  return role && role->is_string() && role->get_string() == "assistant" && calls && calls->is_array() &&
         !object->contains("reasoning_content");
}

bool unsupported_image_detail(const json::Value& detail) {
  return !detail.is_string() || detail.get_string() != "auto";
}

}  // namespace tavrin
