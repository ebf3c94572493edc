#pragma once
// Readers that look past the capability set into the documents it
// references. None fails: whatever is missing or does not fit answers "no".
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/capabilities/knowledge_entry.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

// Control parameter to the value a tested profile sets it to.
using ControlSettings = std::map<std::string, json::Value, std::less<>>;

struct RequiredLimit {
  std::string_view metric;
  std::string_view relation;
  std::int32_t value = 0;
};

// Largest evidence document read.
inline constexpr std::size_t evidence_document_limit = 2'097'152;

// Whether one of the caseRefs is backed by a native-capabilities evidence
// document proving exact prompt-token counts under these settings.
bool has_exact_count_evidence(const json::Value& case_refs, const KnowledgeEntry& entry,
                              const json::Value& tested_profile, const ControlSettings& settings,
                              const json::Value& assertion, const json::Value& engine);

// The first entry whose settings, normalised, are these settings.
const json::Value* find_tested_profile_by_settings(const json::Value& tested_profiles,
                                                   const ControlSettings& settings);

// The first case the assertion's caseRefs name by `caseId` that is a passed
// `tokens.count_exact` case.
const json::Value* find_passed_count_case(const json::Value& cases, const json::Value& assertion);

// Every comparison expects 1 to `context` prompt tokens and got exactly that.
bool comparisons_within_context(std::span<const json::Value> comparisons, std::uint64_t context);

bool any_reasoning_bytes_in_input(std::span<const json::Value* const> comparisons);

const json::Value* find_qualification_engine(const json::Value& engines, const json::Value& qualification);

bool lists_prompt_tokens(const json::Value& fields);

// The assertion's limits hold each required one (an integer value equal to it).
bool assertion_declares_limits(std::span<const RequiredLimit> required, const json::Value& assertion);

}  // namespace tavrin::capabilities
