#pragma once
// The `instructions` and `input` of a Responses request as the chat messages
// the engine runs, with the engine's own assistant turn restored from a
// sealed reasoning item.
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

struct AppState;
struct ReasoningStateKey;

inline constexpr std::size_t responses_input_item_limit = 1024;

// An authenticated client key ("key:...") that may run inference: the only
// identity that sends or receives reasoning state.
bool is_verified_client_key(const Auth& auth);

// The messages, or the first refusal. `fingerprint` names the resolved
// model, against which sealed states are opened at `state.clock()`.
Result<json::Array> translate_input_items(const json::Object& body, const Auth& auth, std::string_view fingerprint,
                                          const ReasoningStateKey& key, const AppState& state);

}  // namespace tavrin::server
