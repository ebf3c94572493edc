#pragma once
// Which qualifications of a capability set apply to the installed engine,
// and the effective profiles they give at the target's context window.
#include <set>
#include <string>

#include "ai-core/capabilities/knowledge_entry.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

struct QualificationResult {
  json::Array profiles;
  std::set<std::string> assertion_ids;  // of included assertions declared "supported"
  std::set<std::string> evidence_ids;   // of their caseRefs
  bool engine_matched = false;
};

// Never fails: whatever does not match is skipped.
QualificationResult collect_effective_profiles(const json::Value& root, const KnowledgeEntry& entry,
                                               const json::Value& components, const InferenceTarget& target);

// True unless the value is the text "none" or "medium".
bool is_unqualified_effort(const json::Value& effort);

}  // namespace tavrin::capabilities
