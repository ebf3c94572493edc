#pragma once
// The chat-completion body the engine receives for a request.
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// The request without its server-only members, `max_completion_tokens` as
// `max_tokens`, and the reasoning effort as the chat template's thinking
// switch. A removed member's place is taken by the object's last member.
json::Value build_engine_request_body(const json::Value& request);

// The engine body with the default output limit and the reasoning controls
// of the first tested text profile whose effort is the request's.
json::Value build_engine_body_with_profile(const InferenceTarget& target, const json::Value& request);

}  // namespace tavrin
