#pragma once
// The request side of the effective capability document: refusing what the
// model was not tested for, and naming what qualifies one request.
#include <cstdint>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

// Some message holds a content part of type "image_url".
bool request_contains_images(const json::Value& request);

// Every limit of the assertion covers the request (none: true).
bool assertion_limits_hold(const json::Value& assertion, std::uint32_t context, const json::Value& request);

// With an effort: the profile was tested with it. Without: the profile sent
// no reasoning control and tested leaving them out.
bool profile_matches_request_effort(const json::Value* effort, const json::Value& profile);

// CAPABILITY_QUALIFICATION_WITHDRAWN (409), CAPABILITY_UNAVAILABLE (400) or
// CAPABILITY_SCOPE_UNQUALIFIED (400); a target without a document passes.
Result<void> check_request_capabilities(const InferenceTarget& target, const json::Value& request);

// Narrows the document's `assertion_ids` and `evidence_ids` to what
// qualifies this request.
void request_qualification_ids(InferenceTarget& target, const json::Value& request);

}  // namespace tavrin::capabilities
