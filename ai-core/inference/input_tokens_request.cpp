/*
 * Narrows the body of a token count to a Responses request by refusing other members, settling
 * truncation and marking the request as not stored.
 */
#include "ai-core/inference/input_tokens_request.hpp"

#include "ai-core/inference/responses_item_rules.hpp"

namespace tavrin {

Result<json::Value> narrow_input_tokens_request(json::Value body) {
  if (auto allowed = check_allowed_keys(body, {"model", "input", "instructions", "tools", "tool_choice",
                                               "parallel_tool_calls", "reasoning", "text", "truncation"});
      !allowed)
    return std::unexpected(allowed.error());
  json::Object& object = body.get_object();
  if (const auto truncation = object.find("truncation"); truncation != object.end()) {
    // A null one is absent, as the OpenAI API takes it.
    const bool disabled = truncation->value().is_null() ||
                          (truncation->value().is_string() && truncation->value().get_string() == "disabled");
    // The value has to be judged before this line, because erasing ends the iterator's validity.
    // The member goes even when it is fine.
    object.erase(truncation);
    if (!disabled) return std::unexpected(api_error_bad_param("UNSUPPORTED_TRUNCATION", "truncation"));
  }
  object["store"] = false;
  return body;
}

}  // namespace tavrin
