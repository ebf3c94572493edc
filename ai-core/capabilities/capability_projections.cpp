/*
 * Extracts small comparable shapes from capability documents: evidence and case pairs, limits,
 * settings and capability states. Each function walks its JSON input once and keeps the input
 * order. Unresolved references are treated differently: a case reference fails the whole call,
 * while a setting or state gets a placeholder.
 */
#include "ai-core/capabilities/capability_projections.hpp"

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/capabilities/json_reading.hpp"

namespace tavrin::capabilities {

Result<std::vector<CasePair>> resolve_case_refs(const json::Value& case_refs, const IdIndex& evidence_index) {
  std::vector<CasePair> pairs;
  for (const auto& ref : elements(case_refs)) {
    const auto found = evidence_index.find(text_of(member(ref, "evidenceId")));
    if (found == evidence_index.end()) return std::unexpected(invalid_capability_knowledge());
    const auto cases = elements(member(*found->second, "cases"));
    // Compared as a JSON value, not as text, so the type must match too; the first of several
    // equal ids wins.
    const auto& case_id = member(ref, "caseId");
    const json::Value* match = nullptr;
    for (const auto& evidence_case : cases) {
      if (member(evidence_case, "id") == case_id) {
        match = &evidence_case;
        break;
      }
    }
    // One unresolved reference discards the pairs collected so far, so callers do not see a
    // partial list.
    if (match == nullptr) return std::unexpected(invalid_capability_knowledge());
    pairs.push_back({found->second, match});
  }
  return pairs;
}

json::Array project_limit(const json::Value& limits) {
  json::Array out;
  for (const auto& limit : elements(limits)) {
    json::Object projection;
    projection["metric"] = member(limit, "metric");
    projection["relation"] = member(limit, "relation");
    projection["value"] = member(limit, "value");
    out.push_back(std::move(projection));
  }
  return out;
}

json::Array project_setting(const json::Value& settings, const IdIndex& control_index) {
  json::Array out;
  for (const auto& setting : elements(settings)) {
    const auto control = control_index.find(text_of(member(setting, "controlId")));
    json::Object projection;
    // An unknown control gives a null parameter and keeps the setting, so the output has one entry
    // per setting.
    projection["parameter"] = control != control_index.end() ? member(*control->second, "parameter") : json::Value();
    projection["value"] = member(setting, "value");
    out.push_back(std::move(projection));
  }
  return out;
}

json::Object copy_capability_states(const json::Value& source, std::span<const std::string_view> names) {
  json::Object out;
  const auto& capabilities = member(source, "capabilities");
  for (const auto name : names) {
    // Without a capabilities object, each requested name comes out as "unknown"; states not asked
    // for are not copied.
    const json::Value* state = capabilities.is_object() ? capabilities.get_object().if_contains(name) : nullptr;
    out[name] = state != nullptr ? *state : json::Value("unknown");
  }
  return out;
}

}  // namespace tavrin::capabilities
