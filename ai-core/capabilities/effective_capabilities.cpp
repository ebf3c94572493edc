/*
 * Builds the JSON answer on what a target can do according to the stored knowledge about its
 * model. build_effective_capabilities starts from an "unknown" answer and goes through a row of
 * gates: knowledge present, not withdrawn, same manifest, same components. A failed gate returns
 * at once with its own reason. After the gates, collect_effective_profiles supplies the profiles,
 * and the summary, efforts, continuity and identity are all worked out from that one list.
 */
#include "ai-core/capabilities/effective_capabilities.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/capabilities/qualification_pass.hpp"
#include "ai-core/engine/image_inputs.hpp"

namespace tavrin::capabilities {

namespace {

// The first component of a role, or null.
const json::Value* component_of_role(const json::Value& components, std::string_view role) {
  for (const auto& component : elements(components)) {
    if (is_text(member(component, "role"), role)) return &component;
  }
  return nullptr;
}

// Works in one direction: every inventory component must be among the model's artifacts, while
// artifacts that no component mentions are ignored.
bool inventory_matches_model(const json::Value& components, const Offer& model) {
  for (const auto& component : elements(components)) {
    const auto& source = member(component, "source");
    if (!is_text(member(source, "kind"), "inventory-entry")) continue;
    if (!is_text(member(source, "manifestSha256"), model.sha256) || model.artifacts.empty()) return false;
    const auto size = nonnegative_integer(member(source, "sizeBytes"));
    bool found = false;
    for (const auto& artifact : model.artifacts) {
      // Path, digest and size must agree on one and the same artifact. An unreadable size matches
      // none.
      found = found || (is_text(member(source, "path"), artifact.path) &&
                        is_text(member(source, "sha256"), artifact.sha256) && size && *size == artifact.bytes);
    }
    if (!found) return false;
  }
  return true;
}

// Compares the file the model uses for each role with the path of the first component in that
// role.
bool roles_match_model(const json::Value& components, const Offer& model) {
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 3> roles{
      {{"weights", &model.weights}, {"template", &model.chat_template}, {"projector", &model.projector}}};
  for (const auto& [role, file] : roles) {
    const json::Value* component = component_of_role(components, role);
    if (!*file) {
      // Without such a file, an extracted component is still fine, such as a template read from
      // the weights. An inventory entry is not, as it stands for a separate file the model does
      // not use.
      if (component != nullptr && is_text(member(member(*component, "source"), "kind"), "inventory-entry")) return false;
      continue;
    }
    // The first star follows the pointer, the second opens the optional, which the test above has
    // shown to be filled.
    if (component == nullptr || !is_text(member(member(*component, "source"), "path"), **file)) return false;
  }
  return true;
}

// "supported" when a profile supports it, else "unsupported" when one
// refuses it, else "unknown".
std::string_view summary_state(const json::Array& profiles, std::string_view capability) {
  bool unsupported = false;
  for (const auto& profile : profiles) {
    const auto& state = member(member(profile, "capabilities"), capability);
    if (is_text(state, "supported")) return "supported";
    unsupported = unsupported || is_text(state, "unsupported");
  }
  return unsupported ? "unsupported" : "unknown";
}

// All four members are present even with no profiles; they then read "unknown".
json::Object capability_summary(const json::Array& profiles) {
  // Members in name order.
  json::Object summary;
  summary["json_schema"] = summary_state(profiles, "structured.json_schema");
  summary["text"] = summary_state(profiles, "text");
  summary["tools"] = summary_state(profiles, "tools.single");
  summary["vision"] = summary_state(profiles, "vision");
  return summary;
}

json::Array qualified_efforts(const json::Array& profiles) {
  const std::vector<std::string> found = supported_reasoning_efforts({profiles.data(), profiles.size()});
  json::Array efforts;
  // The result follows this order, not that of the profiles, and leaves out any other effort
  // found.
  for (const std::string_view effort : {"none", "medium"}) {
    if (std::find(found.begin(), found.end(), effort) != found.end()) efforts.emplace_back(effort);
  }
  return efforts;
}

bool continuity_qualified(const json::Array& profiles) {
  for (const auto& profile : profiles) {
    if (is_text(member(member(profile, "capabilities"), "reasoning.continuity"), "supported")) return true;
  }
  return false;
}

bool context_measured(const json::Array& profiles, std::uint32_t context) {
  bool any_supported = false;
  for (const auto& profile : profiles) {
    for (const auto& assertion : elements(member(profile, "assertions"))) {
      any_supported = any_supported || is_text(member(assertion, "state"), "supported");
    }
  }
  // Without the first condition, a list with no supported assertion would count as measured,
  // because nothing in it is unpinned.
  return any_supported && !any_supported_assertion_unpinned(profiles, context);
}

json::Object effective_identity(const json::Array& profiles, const json::Object& summary, const json::Value& root) {
  json::Array identity_profiles;
  for (const auto& profile : profiles) identity_profiles.push_back(project_identity_profile(profile));
  // Sorting and removing repeats keeps the identity the same when equal profiles arrive in another
  // order or more than once.
  sort_and_dedupe(identity_profiles);
  const auto& lifecycle = member(root, "lifecycle");
  json::Object identity;
  identity["profiles"] = std::move(identity_profiles);
  identity["capabilities"] = summary;
  identity["withdrawn_assertion_ids"] = member(lifecycle, "withdrawnAssertionIds");
  identity["withdrawn_evidence_ids"] = member(lifecycle, "withdrawnEvidenceIds");
  return identity;
}

}  // namespace

// Keeps only these two members, so assertions that differ just in their limits become equal and
// merge in project_identity_profile.
json::Value project_identity_assertion(const json::Value& assertion) {
  json::Object out;
  out["capability"] = member(assertion, "capability");
  out["state"] = member(assertion, "state");
  return out;
}

json::Value project_identity_profile(const json::Value& profile) {
  json::Array assertions;
  for (const auto& assertion : elements(member(profile, "assertions"))) {
    assertions.push_back(project_identity_assertion(assertion));
  }
  sort_and_dedupe(assertions);
  json::Object out;
  out["domain"] = member(profile, "domain");
  out["settings"] = member(profile, "settings");
  out["omission"] = member(profile, "omission");
  out["scope"] = member(profile, "scope");
  out["assertions"] = std::move(assertions);
  return out;
}

// Pinned means that both a minimum and a maximum of contextTokens equal the context. For 8192, a
// range from 4096 to 16384 contains the value but does not pin it. An assertion that is not
// supported is never reported.
bool supported_assertion_unpinned(const json::Value& assertion, std::uint32_t context) {
  if (!is_text(member(assertion, "state"), "supported")) return false;
  const auto& limits = member(assertion, "limits");
  auto pinned = [&](std::string_view relation) {
    for (const auto& limit : elements(limits)) {
      const auto value = nonnegative_integer(member(limit, "value"));
      if (is_text(member(limit, "metric"), "contextTokens") && is_text(member(limit, "relation"), relation) && value &&
          *value == context) {
        return true;
      }
    }
    return false;
  };
  // Limits that are not an array pin nothing, so a supported assertion without them counts as
  // unpinned.
  return !(limits.is_array() && pinned("minimum") && pinned("maximum"));
}

// Gives false for an empty list, which is why context_measured also asks for a supported
// assertion.
bool any_supported_assertion_unpinned(const json::Value& profiles, std::uint32_t context) {
  for (const auto& profile : elements(profiles)) {
    for (const auto& assertion : elements(member(profile, "assertions"))) {
      if (supported_assertion_unpinned(assertion, context)) return true;
    }
  }
  return false;
}

json::Value build_effective_capabilities(const KnowledgeMap& knowledge, const InferenceTarget& target) {
  json::Object doc;
  // These defaults are set before the first return, so every answer has these members whichever
  // gate stops it.
  doc["state"] = "unknown";
  doc["reason"] = "CAPABILITY_KNOWLEDGE_ABSENT";
  doc["profiles"] = json::Array();
  doc["capabilities"] = json::Object();
  doc["efforts"] = json::Array();
  doc["continuity"] = false;
  doc["assertion_ids"] = json::Array();
  doc["evidence_ids"] = json::Array();

  const auto found = knowledge.find(target.model.id);
  if (found == knowledge.end()) return doc;
  const KnowledgeEntry& entry = found->second;
  const json::Value& root = entry.root;

  // Filled in before the remaining gates, so that a refused answer still tells which revision and
  // digest it was judged by.
  json::Object evidence;
  evidence["revision"] = member(root, "revision");
  evidence["sha256"] = member(member(entry.cache.descriptor, "document"), "sha256");
  evidence["schema_version"] = member(root, "schemaVersion");
  doc["evidence"] = std::move(evidence);
  doc["freshness"] = entry.freshness;
  doc["observed_at"] = entry.observed_at ? json::Value(*entry.observed_at) : json::Value();
  doc["refresh_error"] = json::text_or_null(entry.refresh_error);
  doc["availability"] = entry.availability;
  const auto& state = member(member(root, "lifecycle"), "state");
  doc["knowledge_status"] = state;

  // Tested before the model and its components, so a withdrawn set reports this reason even when
  // those differ too.
  if (is_text(state, "withdrawn")) {
    doc["reason"] = "CAPABILITY_QUALIFICATION_WITHDRAWN";
    return doc;
  }
  if (!is_text(member(member(member(root, "subject"), "manifest"), "sha256"), target.model.sha256)) {
    doc["reason"] = "CAPABILITY_MODEL_MISMATCH";
    return doc;
  }
  const auto& components = member(root, "components");
  if (!inventory_matches_model(components, target.model) || !roles_match_model(components, target.model)) {
    doc["reason"] = "CAPABILITY_COMPONENT_MISMATCH";
    return doc;
  }

  QualificationResult result = collect_effective_profiles(root, entry, components, target);
  json::Object summary = capability_summary(result.profiles);
  json::Array efforts = qualified_efforts(result.profiles);
  // Only the reasoning efforts decide the state. If tools are supported but neither "none" nor
  // "medium" is, the state stays "unknown" while the summary still shows the tools.
  const bool qualified = !efforts.empty();
  doc["state"] = qualified ? "supported" : "unknown";
  // An engine mismatch is named before a missing qualification, and the reason is null when
  // neither applies.
  doc["reason"] = !result.engine_matched ? json::Value("CAPABILITY_ENGINE_MISMATCH")
                  : !qualified          ? json::Value("CAPABILITY_SCOPE_UNQUALIFIED")
                                        : json::Value();
  doc["efforts"] = std::move(efforts);
  doc["continuity"] = continuity_qualified(result.profiles);
  // Copied, not moved, because effective_identity still needs the summary.
  doc["capabilities"] = summary;
  doc["context_measured"] = context_measured(result.profiles, target.profile.context);
  doc["assertion_ids"] = text_array(result.assertion_ids);
  doc["evidence_ids"] = text_array(result.evidence_ids);
  doc["effective_identity"] = effective_identity(result.profiles, summary, root);
  // The profiles are moved out last, since the lines above still read them.
  doc["profiles"] = std::move(result.profiles);
  return doc;
}

}  // namespace tavrin::capabilities
