#pragma once
// Whether a capability set may be trusted for one model release: the embedded
// schema first, then the contract's own rules against the model release
// manifest, the engine release manifests and the document itself. The first
// failure is the answer, with no detail.
#include <functional>
#include <map>
#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/capabilities/capability_projections.hpp"
#include "ai-core/capabilities/json_schema.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

// Engine release manifests by their digest (64 lower-case hex digits).
using EngineManifests = std::map<std::string, json::Value, std::less<>>;

// INVALID_CAPABILITY_KNOWLEDGE (400).
ApiError invalid_capability_knowledge();

// The embedded schema, compiled once per process.
const JsonSchema& capability_set_validator();

// INVALID_CAPABILITY_KNOWLEDGE (400) for every rule, except a malformed
// engine archive digest: INVALID_KELDO_CATALOG (503).
Result<void> validate_capability_set(const json::Value& document, const json::Value& model_manifest,
                                     const EngineManifests& engine_manifests);

// `id` to item; refused when an item is not an object, its `id` is not a
// string, or an id repeats.
Result<IdIndex> index_by_id(const json::Value& list);

// Every member `requiredCapabilities`, at any depth, an empty array.
Result<void> require_empty_required_capabilities(const json::Value& value);

}  // namespace tavrin::capabilities
