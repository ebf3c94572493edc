#pragma once
// An input-token request is a Responses request of fewer members, never
// stored, never streamed.
#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// The body as the Responses translation takes it: only the nine members of
// a count, `truncation` (which must be "disabled") removed, "store": false
// appended. INVALID_REQUEST, UNSUPPORTED_PARAMETER or UNSUPPORTED_TRUNCATION (400).
Result<json::Value> narrow_input_tokens_request(json::Value body);

}  // namespace tavrin
