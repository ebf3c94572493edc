#pragma once
// What a model can do with reasoning, condensed from its capability document.
#include <optional>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// {state, efforts, continuity, evidence, reason}: copies of the document's
// members, with "sha256:" before the evidence digest. Without a document:
// "unknown", [], false, null and no `reason`; a document that is not an
// object gives null everywhere.
json::Value reasoning_descriptor(const std::optional<json::Value>& knowledge);

// A request's `reasoning_effort` must be one the model was tested with.
Result<void> check_reasoning_effort(const std::optional<json::Value>& knowledge, const json::Value& request);

}  // namespace tavrin
