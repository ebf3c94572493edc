/*
 * Works out which tested profiles of the root document apply to the installed engine and target,
 * and what they state about capabilities. collect_effective_profiles filters the qualifications by
 * components, engine, build and engine manifest; collect_profiles_of then filters the tested
 * profiles of a surviving one and folds its assertions into one JSON profile. The result object is
 * passed down by reference and gathers profiles, assertion ids and evidence ids on the way. The
 * filters must run first, because process_assertion writes to the result without checking the
 * engine again. Whatever does not fit is skipped, not reported as an error.
 */
#include "ai-core/capabilities/qualification_pass.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "ai-core/capabilities/capability_projections.hpp"
#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/capabilities/knowledge_readers.hpp"
#include "ai-core/catalog/sha256_digest.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::capabilities {

namespace {

// 256 KiB, handed to the parser as the limit for the decoded manifest, not for its base64 text.
constexpr std::size_t engine_manifest_limit = 262'144;

// An assertion counts under a count profile only if it declares these three limits with exactly
// these values; a maximum of 5 images does not stand in for 4.
constexpr std::array<RequiredLimit, 3> count_profile_limits{
    {{"images", "minimum", 1}, {"images", "maximum", 4}, {"concurrency", "maximum", 1}}};

// Assertions about a capability outside this list leave no trace in the result. The array size is
// part of the type, so adding a name means raising it.
constexpr std::array<std::string_view, 14> profile_capabilities{
    "text",          "vision",         "streaming",        "reasoning",          "termination",
    "tools.single",  "render.exact",   "tools.multiple",   "structured.json",    "tokens.count_exact",
    "render.schema_order", "reasoning.continuity", "structured.json_schema", "tokens.reasoning_accounting"};

enum class ProfileKind { chat, count };

// An optional offer member against a build member that is a text or not.
bool same_optional_text(const json::Value& build_value, const std::optional<std::string>& offer_value) {
  // A text in the build needs an equal text in the offer; a build value that is not a text matches
  // only an offer that has none.
  if (build_value.is_string()) return offer_value && *offer_value == std::string_view(build_value.get_string());
  return !offer_value;
}

// Finds the build that is the installed offer, by id, version, archive digest and size, platform
// and architecture. The qualification must also list its id as applicable, so a build that is
// present but was not qualified gives null.
const json::Value* installed_build(const json::Value& engine, const json::Value& qualification, const Offer& offer) {
  for (const auto& build : elements(member(engine, "builds"))) {
    const auto& archive = member(build, "archive");
    // A missing or unusable size leaves this empty, which rejects the build below before the value
    // is read.
    const auto size = nonnegative_integer(member(archive, "sizeBytes"));
    if (!is_text(member(build, "id"), offer.id) || !is_text(member(build, "version"), offer.version) ||
        !is_text(member(archive, "sha256"), offer.sha256) || !size || *size != offer.download_bytes ||
        !same_optional_text(member(build, "platform"), offer.platform) ||
        !same_optional_text(member(build, "architecture"), offer.architecture)) {
      continue;
    }
    const auto ids = elements(member(qualification, "applicableBuildIds"));
    if (std::any_of(ids.begin(), ids.end(), [&](const json::Value& id) { return id == member(build, "id"); })) {
      return &build;
    }
  }
  return nullptr;
}

// Looks the manifest up in the cached references by the digest the build states. Not cached, not
// decodable or not parseable gives nothing, and the caller then drops the qualification.
std::optional<json::Value> engine_manifest(const json::Value& build, const KnowledgeEntry& entry) {
  const auto found = entry.cache.references.find(text_of(member(member(build, "manifest"), "sha256")));
  if (found == entry.cache.references.end()) return std::nullopt;
  const auto bytes = base64_decode_strict(found->second);
  if (!bytes) return std::nullopt;
  auto manifest = json::parse_strict_json(*bytes, engine_manifest_limit);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

bool artifact_matches(const json::Value& listed, const Artifact& artifact) {
  if (!is_text(member(listed, "path"), artifact.path)) return false;
  const auto& digest = member(listed, "sha256");
  if (!digest.is_string()) return false;
  // The listed digest is brought to normal form before comparing, so the artifact's own digest
  // must already be in that form.
  const auto normalized = normalize_sha256_digest(digest.get_string());
  if (!normalized || *normalized != artifact.sha256) return false;
  const auto size = nonnegative_integer(member(listed, "sizeBytes"));
  if (!size || *size != artifact.bytes) return false;
  // The mode is compared only when the offer states one. If it does, a listed entry without a mode
  // fails.
  if (!artifact.mode) return true;
  const auto mode = nonnegative_integer(member(listed, "mode"));
  return mode && *mode == *artifact.mode;
}

// The loop shows that the offer's artifacts are in the manifest, and the size comparison rules out
// additional entries there. With two offered files and three listed ones the loop passes and the
// last line answers no.
bool manifest_lists_exactly(const json::Value& manifest, const Offer& offer) {
  const auto listed = elements(member(manifest, "artifacts"));
  for (const auto& artifact : offer.artifacts) {
    if (std::none_of(listed.begin(), listed.end(), [&](const json::Value& m) { return artifact_matches(m, artifact); })) {
      return false;
    }
  }
  return listed.size() == offer.artifacts.size();
}

// The first control with the id wins, so both settings readers below resolve a duplicate id in the
// same way.
const json::Value* first_control(const json::Value& qualification, const json::Value& control_id) {
  for (const auto& control : elements(member(qualification, "controls"))) {
    if (member(control, "id") == control_id) return &control;
  }
  return nullptr;
}

// The adapter decides the kind, and the kind decides the evidence protocol, the rules for
// including assertions and the reported domain. Another adapter id, or another version of a known
// one, gives nothing and the profile is skipped.
std::optional<ProfileKind> profile_kind(const json::Value& tested_profile) {
  const auto& adapter = member(tested_profile, "adapter");
  std::optional<ProfileKind> kind;
  if (is_text(member(adapter, "id"), "local-ai.llama-cpp.input-tokens")) kind = ProfileKind::count;
  if (is_text(member(adapter, "id"), "local-ai.llama-cpp.chat-completions")) kind = ProfileKind::chat;
  if (!kind || !is_text(member(adapter, "version"), "1.0.0")) return std::nullopt;
  return kind;
}

// The references must each lead to an evidence record of the protocol and version that belong to
// the kind; one that does not rejects the profile.
bool case_evidence_fits(const json::Value& root, const json::Value& tested_profile, ProfileKind kind) {
  const std::string_view protocol_id = kind == ProfileKind::chat ? "local-ai.native-capabilities" : "local-ai.multimodal-count";
  const std::string_view protocol_version = kind == ProfileKind::chat ? "1.0.1" : "1.0.0";
  const auto evidence = elements(member(root, "evidence"));
  for (const auto& ref : elements(member(tested_profile, "caseRefs"))) {
    const bool found = std::any_of(evidence.begin(), evidence.end(), [&](const json::Value& v) {
      const auto& protocol = member(v, "protocol");
      return member(v, "id") == member(ref, "evidenceId") && is_text(member(protocol, "id"), protocol_id) &&
             is_text(member(protocol, "version"), protocol_version);
    });
    if (!found) return false;
  }
  return true;
}

// The settings as reported, by parameter name. A setting whose control is unknown is left out
// here, whereas control_settings gives up on it. If two settings share a parameter, the later one
// stays.
json::Object profile_settings(const json::Value& qualification, const json::Value& tested_profile) {
  json::Object settings;
  for (const auto& setting : elements(member(tested_profile, "settings"))) {
    const json::Value* control = first_control(qualification, member(setting, "controlId"));
    if (control == nullptr) continue;
    settings[text_of(member(*control, "parameter"))] = member(setting, "value");
  }
  return settings;
}

// The exact-count route's settings: every setting's control known, with a text parameter.
std::optional<ControlSettings> control_settings(const json::Value& qualification, const json::Value& tested_profile) {
  ControlSettings settings;
  for (const auto& setting : elements(member(tested_profile, "settings"))) {
    const json::Value* control = first_control(qualification, member(setting, "controlId"));
    // Skipping the setting would leave a smaller set that could match evidence measured under
    // other conditions, so the whole set is refused.
    if (control == nullptr || !member(*control, "parameter").is_string()) return std::nullopt;
    settings[std::string(member(*control, "parameter").get_string())] = member(setting, "value");
  }
  return settings;
}

bool known_prompt_accounting(const json::Value& assertion) {
  const auto& accounting = member(assertion, "tokenAccounting");
  return is_text(member(accounting, "state"), "known") && lists_prompt_tokens(member(accounting, "fields"));
}

// An assertion belongs to a profile in one of two ways: the profile lists its id, or it is a
// supported exact-count claim whose evidence was measured under the profile's settings.
bool is_candidate(const json::Value& assertion, const json::Value& tested_profile, const json::Value& qualification,
                  const json::Value& root, const KnowledgeEntry& entry) {
  const auto listed = elements(member(tested_profile, "assertionIds"));
  if (std::any_of(listed.begin(), listed.end(), [&](const json::Value& id) { return id == member(assertion, "id"); })) {
    return true;
  }
  // These tests read only the assertion, so they come before the search that decodes and parses
  // evidence documents.
  if (!is_text(member(assertion, "capability"), "tokens.count_exact") ||
      !is_text(member(assertion, "status"), "supported") || !known_prompt_accounting(assertion)) {
    return false;
  }
  const auto settings = control_settings(qualification, tested_profile);
  if (!settings) return false;
  const json::Value* engine = find_qualification_engine(member(root, "engines"), qualification);
  return engine != nullptr &&
         has_exact_count_evidence(member(assertion, "caseRefs"), entry, tested_profile, *settings, assertion, *engine);
}

// A chat profile takes its candidates as they are. A count profile narrows them to exact-count
// assertions with known prompt accounting and the limits of count_profile_limits, even when it
// lists the id itself.
bool is_included(const json::Value& assertion, const json::Value& tested_profile, ProfileKind kind,
                 const json::Value& qualification, const json::Value& root, const KnowledgeEntry& entry) {
  if (!is_candidate(assertion, tested_profile, qualification, root, entry)) return false;
  if (kind == ProfileKind::chat) return true;
  return is_text(member(assertion, "capability"), "tokens.count_exact") && known_prompt_accounting(assertion) &&
         assertion_declares_limits(count_profile_limits, assertion);
}

// Looks only at contextTokens limits, and without one the answer is yes. At a context of 8192 a
// minimum of 4096 holds and a maximum of 4096 does not.
bool within_context(const json::Value& assertion, std::uint32_t context) {
  for (const auto& limit : elements(member(assertion, "limits"))) {
    if (!is_text(member(limit, "metric"), "contextTokens")) continue;
    // An unusable value counts as 0, so a minimum then holds for any context and another relation
    // only for a context of 0.
    const std::uint64_t value = nonnegative_integer(member(limit, "value")).value_or(0);
    // A relation other than "minimum" is treated as an upper bound.
    const bool holds = is_text(member(limit, "relation"), "minimum") ? context >= value : value >= context;
    if (!holds) return false;
  }
  return true;
}

// Several assertions of a profile may speak about one capability. Equal states change nothing, a
// present "unknown" gives way to a definite state, and an incoming "unknown" leaves a definite one
// alone.
void merge_state(json::Object& capabilities, std::string_view name, const json::Value& state) {
  auto* present = capabilities.if_contains(name);
  if (present == nullptr) {
    capabilities[name] = state;
  } else if (*present == state) {
    return;
  } else if (is_text(*present, "unknown")) {
    *present = state;
  } else if (!is_text(state, "unknown")) {
    *present = "unknown";  // contradicting assertions
  }
}

void process_assertion(const json::Value& assertion, std::uint32_t context, json::Object& capabilities,
                       json::Array& assertions, QualificationResult& result) {
  const bool within = within_context(assertion, context);
  const auto& status = member(assertion, "status");
  // Outside the context a status other than "supported" becomes "unknown", so an "unsupported"
  // measured up to 4096 says nothing at 8192. "supported" is kept, and within_measured_context
  // below then reads false.
  const json::Value state = within || is_text(status, "supported") ? status : json::Value("unknown");
  const auto& capability = member(assertion, "capability");
  if (!capability.is_string() ||
      std::find(profile_capabilities.begin(), profile_capabilities.end(), std::string_view(capability.get_string())) ==
          profile_capabilities.end()) {
    // Leaves before anything is written, so the ids of such an assertion do not reach the result
    // either.
    return;
  }
  merge_state(capabilities, capability.get_string(), state);
  json::Object object;
  object["capability"] = capability;
  object["state"] = state;
  // The status as declared, kept next to `state` because the two differ when the context turned it
  // into "unknown".
  object["declared_state"] = status;
  // An assertion without a context limit passes within_context for lack of anything to fail; the
  // second test keeps that from being reported as measured.
  object["within_measured_context"] = within && has_context_limit(assertion);
  object["limits"] = project_limit(member(assertion, "limits"));
  object["id"] = member(assertion, "id");
  object["case_refs"] = member(assertion, "caseRefs");
  assertions.push_back(std::move(object));
  // Ids are gathered only for declared support, so the evidence of other assertions is visible in
  // their case_refs alone.
  if (is_text(status, "supported")) {
    result.assertion_ids.emplace(text_of(member(assertion, "id")));
    for (const auto& ref : elements(member(assertion, "caseRefs"))) {
      result.evidence_ids.emplace(text_of(member(ref, "evidenceId")));
    }
  }
}

void collect_profiles_of(const json::Value& q, const json::Value& root, const KnowledgeEntry& entry,
                         const InferenceTarget& target, QualificationResult& result) {
  for (const auto& tested_profile : elements(member(q, "testedProfiles"))) {
    const auto kind = profile_kind(tested_profile);
    if (!kind || !case_evidence_fits(root, tested_profile, *kind)) continue;
    json::Object settings = profile_settings(q, tested_profile);
    // A profile that sets no effort goes on; one that sets something other than "none" or "medium"
    // is dropped before its assertions can add ids to the result.
    if (const auto* effort = settings.if_contains("reasoning_effort"); effort != nullptr && is_unqualified_effort(*effort)) {
      continue;
    }
    json::Object capabilities;
    json::Array assertions;
    for (const auto& assertion : elements(member(q, "assertions"))) {
      if (is_included(assertion, tested_profile, *kind, q, root, entry)) {
        process_assertion(assertion, target.profile.context, capabilities, assertions, result);
      }
    }
    json::Object profile;
    profile["domain"] = *kind == ProfileKind::count ? "images" : "text";
    // Moved from here on, so the effort check above has to come first.
    profile["settings"] = std::move(settings);
    profile["omission"] = member(tested_profile, "omission");
    profile["capabilities"] = std::move(capabilities);
    profile["assertions"] = std::move(assertions);
    profile["scope"] = member(q, "scope");
    // Added even if no assertion was included; its capabilities and assertions are then empty.
    result.profiles.push_back(std::move(profile));
  }
}

}  // namespace

// A value that is not a text is unqualified as well, since it equals neither name.
bool is_unqualified_effort(const json::Value& effort) {
  return !is_text(effort, "none") && !is_text(effort, "medium");
}

QualificationResult collect_effective_profiles(const json::Value& root, const KnowledgeEntry& entry,
                                               const json::Value& components, const InferenceTarget& target) {
  QualificationResult result;
  for (const auto& q : elements(member(root, "qualifications"))) {
    const auto ids = elements(member(q, "componentIds"));
    // The qualification must name every component by id; it may name more than the target has.
    const bool covered = std::all_of(elements(components).begin(), elements(components).end(), [&](const json::Value& c) {
      return std::any_of(ids.begin(), ids.end(), [&](const json::Value& id) { return id == member(c, "id"); });
    });
    if (!covered) continue;
    const json::Value* engine = find_qualification_engine(member(root, "engines"), q);
    if (engine == nullptr) continue;
    const json::Value* build = installed_build(*engine, q, target.engine);
    if (build == nullptr) continue;
    const auto manifest = engine_manifest(*build, entry);
    if (!manifest || !manifest_lists_exactly(*manifest, target.engine)) continue;
    // Set before the profiles are looked at, so it can be true while `profiles` is empty: the
    // engine is qualified but no tested profile was usable.
    result.engine_matched = true;
    collect_profiles_of(q, root, entry, target, result);
  }
  return result;
}

}  // namespace tavrin::capabilities
