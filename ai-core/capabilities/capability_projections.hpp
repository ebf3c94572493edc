#pragma once
// Plain shapes taken out of a capability set or an effective capability
// document, for comparing, sorting and publishing.
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

// `id` text to the entry, ordered bytewise; keys and entries borrowed.
using IdIndex = std::map<std::string_view, const json::Value*, std::less<>>;

struct CasePair {
  const json::Value* evidence = nullptr;
  const json::Value* evidence_case = nullptr;
};

// One (evidence, case) per caseRef, in order; INVALID_CAPABILITY_KNOWLEDGE
// (400) at the first one that names no evidence of the index or no case of it.
Result<std::vector<CasePair>> resolve_case_refs(const json::Value& case_refs, const IdIndex& evidence_index);

// {metric, relation, value} per limit.
json::Array project_limit(const json::Value& limits);

// {parameter, value} per setting, the parameter taken from the control its
// `controlId` names.
json::Array project_setting(const json::Value& settings, const IdIndex& control_index);

// One member per name: the source's `capabilities` member of that name, or
// "unknown" when it has none.
json::Object copy_capability_states(const json::Value& source, std::span<const std::string_view> names);

}  // namespace tavrin::capabilities
