#pragma once
// The effective capability document of one request target: what the held
// knowledge, matched against the installed model files and engine build,
// qualifies at the target's context window, and why not when nothing is.
#include <cstdint>

#include "ai-core/capabilities/knowledge_entry.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

// Never fails; the caller holds the shared data that owns `knowledge`.
json::Value build_effective_capabilities(const KnowledgeMap& knowledge, const InferenceTarget& target);

// {domain, settings, omission, scope, assertions reduced to {capability, state}}.
json::Value project_identity_profile(const json::Value& profile);
json::Value project_identity_assertion(const json::Value& assertion);

// A supported assertion whose limits do not pin the context to exactly `context`.
bool supported_assertion_unpinned(const json::Value& assertion, std::uint32_t context);
bool any_supported_assertion_unpinned(const json::Value& profiles, std::uint32_t context);

}  // namespace tavrin::capabilities
