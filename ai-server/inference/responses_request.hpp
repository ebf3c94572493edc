#pragma once
// A Responses request checked and turned into the chat-completion request
// the job queue stores and the engine runs. The client's own settings ride
// along in `_tavrin_responses`, which the engine body never carries.
#include "ai-core/api_error.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

struct AppState;

// The chat request, or the first refusal. Takes the shared-data lock only
// while the model is resolved.
Result<json::Value> translate_responses_request(const AppState& state, const Auth& auth, const json::Value& body);

// An input-token request narrowed to a Responses request, then translated.
Result<json::Value> translate_input_tokens_request(const AppState& state, const Auth& auth, const json::Value& body);

}  // namespace tavrin::server
