#pragma once
// Whether a token count of a request may be promised as exact: only in a
// configuration the model was tested counting in.
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

// The body's reasoning controls as a flat object: `reasoning_effort`,
// `reasoning_budget_tokens` and "chat_template_kwargs.enable_thinking".
json::Object body_reasoning_controls(const json::Value& body);

bool exact_token_count_qualified(const InferenceTarget& target, const json::Value& request);

}  // namespace tavrin::capabilities
