#pragma once
// What a model can do with reasoning, condensed from its capability document.
#include <optional>

#include "ai-core/json/json.hpp"

namespace tavrin {

// {state, efforts, continuity, evidence, reason}: copies of the document's
// members, with "sha256:" before the evidence digest. Without a document:
// "unknown", [], false, null and no `reason`; a document that is not an
// object gives null everywhere.
json::Value reasoning_descriptor(const std::optional<json::Value>& knowledge);

}  // namespace tavrin
