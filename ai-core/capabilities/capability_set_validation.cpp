/*
 * Runs the rules for a capability set in a fixed order and returns at the first refusal.
 * validate_capability_set fills one Indexes value on the way: components, engines and evidence
 * first, then the builds from check_engine_builds, then the assertions and claims from
 * check_qualifications. Later steps look up what earlier ones stored, down to check_lifecycle,
 * which needs the assertions, so the calls cannot be reordered freely. The indexes point into the
 * document and must not outlive it.
 */
#include "ai-core/capabilities/capability_set_validation.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "ai-core/capabilities/capability_set_schema.hpp"
#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/catalog/sha256_digest.hpp"
#include "ai-core/safe_path.hpp"

namespace tavrin::capabilities {

ApiError invalid_capability_knowledge() { return api_error_bad_request("INVALID_CAPABILITY_KNOWLEDGE"); }

namespace {

// Reached only when the built-in schema does not parse or compile. No document can cause that, so
// the process ends instead of returning a refusal.
[[noreturn]] void schema_fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::unexpected<ApiError> refuse() { return std::unexpected(invalid_capability_knowledge()); }

bool in_index(const IdIndex& index, const json::Value& id) { return index.contains(text_of(id)); }

// An empty list passes. A rule that needs at least one entry has to ask for it separately.
bool all_in_index(const json::Value& ids, const IdIndex& index) {
  for (const auto& id : elements(ids)) {
    if (!in_index(index, id)) return false;
  }
  return true;
}

bool contains_equal(const json::Value& list, const json::Value& item) {
  for (const auto& element : elements(list)) {
    if (element == item) return true;
  }
  return false;
}

// Each pair names the member in `a` first and the one in `b` second, because the two sides may
// call the same fact by different names: {"id", "engine"} compares a's `id` with b's `engine`.
bool members_equal(const json::Value& a, const json::Value& b, std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [left, right] : pairs) {
    if (member(a, left) != member(b, right)) return false;
  }
  return true;
}

// Everything one validation keeps between its steps.
struct Indexes {
  IdIndex components;
  IdIndex engines;
  IdIndex evidence;
  std::map<std::string_view, json::Value, std::less<>> builds;  // build id to its engine's id
  IdIndex assertions;                                            // over every qualification
  std::map<std::string, json::Value, std::less<>> claims;        // claim key text to status
};

// A component comes from one of two places. An inventory entry must match an artifact of the model
// manifest; any other kind is taken as extracted from a GGUF file that is itself a component of
// this document.
Result<void> check_components(const json::Value& doc, const json::Value& manifest, const Indexes& ix) {
  const auto& subject_digest = member(member(member(doc, "subject"), "manifest"), "sha256");
  for (const auto& [id, component] : ix.components) {
    const auto& source = member(*component, "source");
    if (is_text(member(source, "kind"), "inventory-entry")) {
      // The entry must cite the same manifest digest as the document's subject, or its path and
      // size would speak of another release.
      if (member(source, "manifestSha256") != subject_digest) return refuse();
      const auto& path = member(source, "path");
      if (!path.is_string() || !is_safe_relative_path(path.get_string())) return refuse();
      bool listed = false;
      for (const auto& artifact : elements(member(manifest, "artifacts"))) {
        // All three members must match on one artifact. The path of one and the digest of another
        // do not add up to a match.
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> same{
            {{"path", "path"}, {"sha256", "sha256"}, {"sizeBytes", "sizeBytes"}}};
        if (members_equal(artifact, source, same)) {
          listed = true;
          break;
        }
      }
      if (!listed) return refuse();
      continue;
    }
    // Everything that is not an inventory entry gets here and must name an existing container
    // component.
    const auto container = ix.components.find(text_of(member(source, "containerComponentId")));
    if (container == ix.components.end()) return refuse();
    const auto& container_source = member(*container->second, "source");
    const std::string_view container_path = text_of(member(container_source, "path"));
    // The container must be a weights file listed in the inventory. An extracted component
    // therefore cannot contain another one, and the lookup never has to follow a chain.
    if (!is_text(member(*container->second, "role"), "weights") ||
        !is_text(member(container_source, "kind"), "inventory-entry") || !member(container_source, "path").is_string() ||
        container_path.size() < 5 || !container_path.ends_with(".gguf")) {
      return refuse();
    }
    const auto& role = member(*component, "role");
    const auto& selector = member(source, "selector");
    // The selector must fit the role: a tokenizer comes from "tokenizer.ggml" and a template from
    // "tokenizer.chat_template". Any other role, such as weights, cannot be extracted.
    const bool paired = (is_text(role, "tokenizer") && is_text(selector, "tokenizer.ggml")) ||
                        (is_text(role, "template") && is_text(selector, "tokenizer.chat_template"));
    if (!paired || !in_index(ix.evidence, member(source, "extractionEvidenceId"))) return refuse();
  }
  return {};
}

// Compares each build with the engine release manifest it names and fills ix.builds along the way,
// which check_qualifications reads later.
Result<void> check_engine_builds(const EngineManifests& manifests, Indexes& ix) {
  for (const auto& [engine_id, engine] : ix.engines) {
    for (const auto& build : elements(member(*engine, "builds"))) {
      const auto& id = member(build, "id");
      // Build ids must be unique over all engines, not just within one, because qualifications
      // name a build by its id alone.
      if (!id.is_string() || ix.builds.contains(std::string_view(id.get_string()))) return refuse();
      // The engine's id is kept with the build so that a qualification can be stopped from listing
      // builds of another engine.
      ix.builds.emplace(std::string_view(id.get_string()), member(*engine, "id"));
      // The manifest is found by the digest the build gives. A build whose manifest the caller did
      // not pass in is refused.
      const auto found = manifests.find(text_of(member(member(build, "manifest"), "sha256")));
      if (found == manifests.end()) return refuse();
      const auto& manifest = found->second;
      if (!is_text(member(member(manifest, "qualification"), "status"), "qualified")) return refuse();
      const auto& identity = member(manifest, "identity");
      // Here the manifest's `id` is set against the build's `engine`; the other three names are
      // the same on both sides.
      static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> same_identity{
          {{"id", "engine"}, {"version", "version"}, {"platform", "platform"}, {"architecture", "architecture"}}};
      if (!members_equal(identity, build, same_identity)) return refuse();
      const auto& archive = member(manifest, "archive");
      const auto& archive_digest = member(archive, "sha256");
      if (!archive_digest.is_string()) return refuse();
      // Only the manifest's digest is normalized, so the document's digest must already be in that
      // form to be equal. An error from this call is passed on unchanged instead of becoming the
      // usual refusal.
      auto digest = normalize_sha256_digest(archive_digest.get_string());
      if (!digest) return std::unexpected(digest.error());
      if (*digest != text_of(member(member(build, "archive"), "sha256"))) return refuse();
      const auto& upstream = member(*engine, "upstream");
      // Version and commit are compared with the engine's `upstream`, not the build's, so all
      // builds of one engine must come from the same upstream commit.
      if (member(archive, "sizeBytes") != member(member(build, "archive"), "sizeBytes") ||
          member(member(manifest, "upstream"), "version") != member(upstream, "version") ||
          member(member(manifest, "upstream"), "commit") != member(upstream, "commit")) {
        return refuse();
      }
      if (is_text(member(identity, "platform"), "linux")) {
        for (const auto& artifact : elements(member(manifest, "artifacts"))) {
          // The modes are octal here but plain numbers in the manifest: 0755 is 493 and 0644 is
          // 420. A missing or different mode refuses the Linux build; other platforms skip this
          // test.
          const auto mode = nonnegative_integer(member(artifact, "mode"));
          if (!mode || (*mode != 0755 && *mode != 0644)) return refuse();
        }
      }
    }
  }
  return {};
}

// The parameter decides which type a control must declare, and that type then decides what its
// allowed values may be.
Result<void> check_controls(const IdIndex& controls, const Indexes& ix) {
  for (const auto& [id, control] : controls) {
    if (!all_in_index(member(*control, "evidenceIds"), ix.evidence)) return refuse();
    const std::string_view parameter = text_of(member(*control, "parameter"));
    // Any parameter other than the two named here must be declared as "enum".
    const std::string_view required = parameter == "chat_template_kwargs.enable_thinking" ? "boolean"
                                      : parameter == "reasoning_budget_tokens"            ? "integer"
                                                                                          : "enum";
    if (!is_text(member(*control, "type"), required)) return refuse();
    // Either bound may be absent, and an absent bound limits nothing. With minimum 0 and maximum
    // 1024, the value 1024 passes and 2048 is refused.
    const auto minimum = nonnegative_integer(member(*control, "minimum"));
    const auto maximum = nonnegative_integer(member(*control, "maximum"));
    for (const auto& value : elements(member(*control, "allowedValues"))) {
      if (required == "enum" && !value.is_string()) return refuse();
      if (required == "boolean" && !value.is_bool()) return refuse();
      if (required == "integer") {
        const auto n = nonnegative_integer(value);
        if (!n || (minimum && *n < *minimum) || (maximum && *n > *maximum)) return refuse();
      }
    }
  }
  return {};
}

// Ties each profile to the controls it sets, the evidence it cites and the assertions it lists,
// all within one qualification.
Result<void> check_profiles(const IdIndex& controls, const IdIndex& profiles, const IdIndex& assertions,
                            const Indexes& ix) {
  for (const auto& [id, profile] : profiles) {
    const auto& adapter = member(*profile, "adapter");
    std::set<std::string_view> parameters;
    const auto& settings = member(*profile, "settings");
    for (const auto& setting : elements(settings)) {
      const auto control = controls.find(text_of(member(setting, "controlId")));
      if (control == controls.end()) return refuse();
      // Two controls with different ids can drive the same parameter. Uniqueness is therefore
      // tested on the parameter, so a profile cannot set it twice.
      if (!parameters.insert(text_of(member(*control->second, "parameter"))).second) return refuse();
      // The control must belong to the profile's adapter, and the value must be one the control
      // lists, compared as JSON: the text "true" is not the boolean true.
      if (member(*control->second, "adapter") != adapter ||
          !contains_equal(member(*control->second, "allowedValues"), member(setting, "value"))) {
        return refuse();
      }
    }
    // A profile that sets nothing is accepted only if leaving the settings out was itself tested.
    if (elements(settings).empty() && !is_text(member(*profile, "omission"), "tested")) return refuse();
    const auto& case_refs = member(*profile, "caseRefs");
    auto pairs = resolve_case_refs(case_refs, ix.evidence);
    if (!pairs) return std::unexpected(pairs.error());
    for (const auto& pair : *pairs) {
      // Evidence gathered through another adapter says nothing about this profile.
      if (member(*pair.evidence, "adapter") != adapter) return refuse();
    }
    for (const auto& assertion_id : elements(member(*profile, "assertionIds"))) {
      const auto assertion = assertions.find(text_of(assertion_id));
      if (assertion == assertions.end()) return refuse();
      // One shared case is enough. A profile citing cases A and B may list an assertion citing B
      // and C, but not one citing only C.
      bool shared = false;
      for (const auto& ref : elements(member(*assertion->second, "caseRefs"))) {
        if (contains_equal(case_refs, ref)) {
          shared = true;
          break;
        }
      }
      if (!shared) return refuse();
    }
  }
  return {};
}

// Holds the claimed status against the results of the cited cases. A status other than "supported"
// or "unsupported" passes untested.
Result<void> check_outcome(const json::Value& assertion, const std::vector<CasePair>& pairs) {
  const auto& status = member(assertion, "status");
  if (is_text(status, "supported")) {
    // The empty list is refused by name, since the loop below would find nothing wrong with it.
    if (!is_text(member(assertion, "outcome"), "passed") || elements(member(assertion, "caseRefs")).empty()) {
      return refuse();
    }
    for (const auto& pair : pairs) {
      if (!is_text(member(*pair.evidence_case, "outcome"), "passed")) return refuse();
    }
  } else if (is_text(status, "unsupported")) {
    if (!is_text(member(assertion, "outcome"), "failed")) return refuse();
    // One case that failed for lack of the capability is enough, even beside cases that passed.
    // Failures of another kind do not count, so an assertion resting only on those is refused.
    bool failed = false;
    for (const auto& pair : pairs) {
      failed = failed || (is_text(member(*pair.evidence_case, "outcome"), "failed") &&
                          is_text(member(*pair.evidence_case, "failureKind"), "capability"));
    }
    if (!failed) return refuse();
  }
  return {};
}

// Gathers the limits into one range per metric and refuses an assertion whose range is empty.
Result<void> check_limits(const json::Value& assertion, const Indexes& ix) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::map<std::string_view, std::pair<std::uint64_t, std::uint64_t>> ranges;  // metric to (minimum, maximum)
  for (const auto& limit : elements(member(assertion, "limits"))) {
    if (!all_in_index(member(limit, "evidenceIds"), ix.evidence)) return refuse();
    const auto value = nonnegative_integer(member(limit, "value"));
    if (!value) return refuse();
    const std::string_view metric = text_of(member(limit, "metric"));
    const std::string_view relation = text_of(member(limit, "relation"));
    // A repeated metric and relation is refused even with an equal value. Otherwise the later
    // value would overwrite the earlier one in the range.
    if (!seen.emplace(metric, relation).second) return refuse();
    // A new metric starts with the widest range, so a lone minimum or a lone maximum cannot
    // contradict anything.
    auto [range, added] = ranges.try_emplace(metric, 0, std::numeric_limits<std::uint64_t>::max());
    (relation == "minimum" ? range->second.first : range->second.second) = *value;
  }
  // The ranges are judged after the loop because a maximum may be listed before its minimum.
  // Minimum 8192 with maximum 4096 is refused; 4096 for both passes and fixes the metric to one
  // value.
  for (const auto& [metric, range] : ranges) {
    if (range.first > range.second) return refuse();
  }
  return {};
}

// Token accounting is optional. When "known", it needs at least one field and at least one cited
// case; in any other state it must hold neither fields nor an aggregate limit.
Result<void> check_token_accounting(const json::Value& assertion) {
  if (!has_member(assertion, "tokenAccounting")) return {};
  const auto& accounting = member(assertion, "tokenAccounting");
  const auto& fields = member(accounting, "fields");
  if (is_text(member(accounting, "state"), "known")) {
    if (!fields.is_array() || fields.get_array().empty() || elements(member(assertion, "caseRefs")).empty()) {
      return refuse();
    }
    return {};
  }
  if (!elements(fields).empty() || !member(accounting, "aggregateLimitTokens").is_null()) return refuse();
  return {};
}

// Claims of equal engine, components, capability, limits and settings must
// agree on their status across the whole document.
Result<void> record_claims(const json::Value& qualification, const json::Value& assertion, const IdIndex& controls,
                           const IdIndex& profiles, Indexes& ix) {
  const auto& status = member(assertion, "status");
  // An unknown status claims nothing and so cannot contradict another assertion.
  if (is_text(status, "unknown")) return {};
  for (const auto& [id, profile] : profiles) {
    // Only a profile that lists the assertion makes a claim of it. An assertion listed by two
    // profiles is recorded once for each one's settings.
    if (!contains_equal(member(*profile, "assertionIds"), member(assertion, "id"))) continue;
    json::Array components(elements(member(qualification, "componentIds")).begin(),
                           elements(member(qualification, "componentIds")).end());
    // Sorting takes the listing order out of the key: components ["a","b"] and ["b","a"] must give
    // the same text, or two contradicting claims would go unnoticed.
    sort_by_json_text(components);
    json::Array limits = project_limit(member(assertion, "limits"));
    sort_by_json_text(limits);
    json::Array settings = project_setting(member(*profile, "settings"), controls);
    sort_by_json_text(settings);
    json::Object key;
    key["engine"] = member(qualification, "engineId");
    key["components"] = std::move(components);
    key["capability"] = member(assertion, "capability");
    key["limits"] = std::move(limits);
    key["settings"] = std::move(settings);
    // The first status stays in the map. The same claim with the same status passes again, while
    // "unsupported" after "supported" is refused, even from another qualification, because
    // ix.claims spans the document.
    auto [claim, added] = ix.claims.try_emplace(json::write_compact(key), status);
    if (!added && claim->second != status) return refuse();
  }
  return {};
}

// Takes each assertion through outcome, profile listing, limits, token accounting and claims.
// Claims come last, so only an assertion that passed the other tests is recorded.
Result<void> check_assertions(const json::Value& qualification, const IdIndex& controls, const IdIndex& profiles,
                              const IdIndex& assertions, Indexes& ix) {
  for (const auto& [id, assertion] : assertions) {
    auto pairs = resolve_case_refs(member(*assertion, "caseRefs"), ix.evidence);
    if (!pairs) return std::unexpected(pairs.error());
    if (auto outcome = check_outcome(*assertion, *pairs); !outcome) return outcome;
    const auto& capability = member(*assertion, "capability");
    // The prefix also covers names such as "reasoning.continuity". A supported one must be listed
    // by at least one profile, or no settings would be tied to it.
    if (is_text(member(*assertion, "status"), "supported") && capability.is_string() &&
        std::string_view(capability.get_string()).starts_with("reasoning")) {
      bool listed = false;
      for (const auto& [profile_id, profile] : profiles) {
        listed = listed || contains_equal(member(*profile, "assertionIds"), member(*assertion, "id"));
      }
      if (!listed) return refuse();
    }
    if (auto limits = check_limits(*assertion, ix); !limits) return limits;
    if (auto accounting = check_token_accounting(*assertion); !accounting) return accounting;
    if (auto claims = record_claims(qualification, *assertion, controls, profiles, ix); !claims) return claims;
  }
  return {};
}

// Resolves what each qualification refers to, then runs the control, profile and assertion checks
// on it. It needs the builds that check_engine_builds stored.
Result<void> check_qualifications(const json::Value& doc, Indexes& ix) {
  const auto& qualifications = member(doc, "qualifications");
  // Only the uniqueness of the ids is wanted here; the index itself is dropped.
  if (auto unique = index_by_id(qualifications); !unique) return std::unexpected(unique.error());
  for (const auto& q : elements(qualifications)) {
    const auto& engine_id = member(q, "engineId");
    if (!in_index(ix.engines, engine_id) || !all_in_index(member(q, "componentIds"), ix.components)) return refuse();
    for (const auto& build_id : elements(member(q, "applicableBuildIds"))) {
      const auto build = ix.builds.find(text_of(build_id));
      // The build must exist and belong to the engine this qualification is about.
      if (build == ix.builds.end() || build->second != engine_id) return refuse();
    }
    // Controls and profiles are indexed for one qualification only, so another may use the same
    // ids again.
    auto controls = index_by_id(member(q, "controls"));
    if (!controls) return std::unexpected(controls.error());
    auto profiles = index_by_id(member(q, "testedProfiles"));
    if (!profiles) return std::unexpected(profiles.error());
    auto assertions = index_by_id(member(q, "assertions"));
    if (!assertions) return std::unexpected(assertions.error());
    // Assertion ids must be unique over the whole document, because the lifecycle withdraws them
    // by id without naming a qualification.
    for (const auto& [id, assertion] : *assertions) {
      if (!ix.assertions.emplace(id, assertion).second) return refuse();
    }
    if (auto checked = check_controls(*controls, ix); !checked) return checked;
    if (auto checked = check_profiles(*controls, *profiles, *assertions, ix); !checked) return checked;
    if (auto checked = check_assertions(q, *controls, *profiles, *assertions, ix); !checked) return checked;
  }
  return {};
}

// Compares the lifecycle with what the document still holds. It runs last, since it needs the
// assertions of every qualification.
Result<void> check_lifecycle(const json::Value& doc, const Indexes& ix) {
  const auto& lifecycle = member(doc, "lifecycle");
  for (const auto& id : elements(member(lifecycle, "withdrawnEvidenceIds"))) {
    // Withdrawn evidence must be gone from the document altogether.
    if (in_index(ix.evidence, id)) return refuse();
  }
  for (const auto& id : elements(member(lifecycle, "withdrawnAssertionIds"))) {
    const auto found = ix.assertions.find(text_of(id));
    // A withdrawn assertion may stay, but only with the status "unknown".
    if (found != ix.assertions.end() && !is_text(member(*found->second, "status"), "unknown")) return refuse();
  }
  // A withdrawn set must not qualify anything any more.
  if (is_text(member(lifecycle, "state"), "withdrawn") && !elements(member(doc, "qualifications")).empty()) {
    return refuse();
  }
  // Every change after the first has to give both a reason code and a reason.
  if (!is_text(member(lifecycle, "change"), "initial")) {
    if (!member(lifecycle, "reasonCode").is_string() || !member(lifecycle, "reason").is_string()) return refuse();
  }
  const auto& previous = member(doc, "previous");
  if (previous.is_null()) {
    // A document without a predecessor can only be the initial one.
    if (!is_text(member(lifecycle, "change"), "initial")) return refuse();
    return {};
  }
  const auto revision = nonnegative_integer(member(doc, "revision"));
  if (!revision) return refuse();
  const auto previous_revision = nonnegative_integer(member(previous, "revision"));
  // The revision must grow but may skip numbers: 7 may follow 4, but not 7 or 8.
  if (previous_revision && *previous_revision >= *revision) return refuse();
  return {};
}

}  // namespace

// The first call compiles the schema, and C++ makes other threads wait for it. The returned
// reference stays valid until the program ends.
const JsonSchema& capability_set_validator() {
  static const JsonSchema compiled = [] {
    auto schema = json::parse_value(capability_set_schema_text());
    if (!schema) schema_fault("shared schema");
    auto validator = JsonSchema::compile(*schema);
    if (!validator) schema_fault("valid shared schema");
    return std::move(*validator);
  }();
  return compiled;
}

// Stores the address of each item, not a copy, so the list must stay in place as long as the index
// is used.
Result<IdIndex> index_by_id(const json::Value& list) {
  IdIndex index;
  for (const auto& item : elements(list)) {
    const auto& id = member(item, "id");
    if (!item.is_object() || !id.is_string() || !index.emplace(std::string_view(id.get_string()), &item).second) {
      return refuse();
    }
  }
  return index;
}

// Tests each object's members and then goes down into their values, arrays included. A
// `requiredCapabilities` that is not an array is refused like one with entries.
Result<void> require_empty_required_capabilities(const json::Value& value) {
  if (value.is_object()) {
    for (const auto& entry : value.get_object()) {
      if (entry.key() == "requiredCapabilities" &&
          (!entry.value().is_array() || !entry.value().get_array().empty())) {
        return refuse();
      }
      if (auto nested = require_empty_required_capabilities(entry.value()); !nested) return nested;
    }
  } else if (value.is_array()) {
    for (const auto& item : value.get_array()) {
      if (auto nested = require_empty_required_capabilities(item); !nested) return nested;
    }
  }
  return {};
}

Result<void> validate_capability_set(const json::Value& doc, const json::Value& model_manifest,
                                     const EngineManifests& engine_manifests) {
  // The schema goes first because many steps below read members without testing their types.
  if (!capability_set_validator().validate(doc)) return refuse();
  const std::string_view issued_at = text_of(member(doc, "issuedAt"));
  // Only UTC times are accepted. issued_at_order_key compares times as text, which would give a
  // wrong order for times with different offsets.
  if (issued_at.empty() || !issued_at.ends_with('Z')) return refuse();
  if (auto required = require_empty_required_capabilities(doc); !required) return required;
  const auto& subject = member(doc, "subject");
  if (has_member(doc, "backend") || has_member(subject, "backend")) return refuse();

  Indexes ix;
  // These three indexes must be full before any check below, since every one of those checks looks
  // something up in them.
  for (auto [list, index] : {std::pair{"components", &ix.components}, std::pair{"engines", &ix.engines},
                             std::pair{"evidence", &ix.evidence}}) {
    auto built = index_by_id(member(doc, list));
    if (!built) return std::unexpected(built.error());
    *index = std::move(*built);
  }
  // Each of the three roles must occur at least once; a role may occur more often.
  for (const std::string_view role : {"weights", "template", "tokenizer"}) {
    bool present = false;
    for (const auto& [id, component] : ix.components) present = present || is_text(member(*component, "role"), role);
    if (!present) return refuse();
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> same_subject{
      {{"model", "model"}, {"version", "version"}, {"platform", "platform"}, {"architecture", "architecture"}}};
  if (!members_equal(model_manifest, subject, same_subject)) return refuse();
  // The manifest's names come first: its `id` is compared with `llmId` and its `revision` with
  // `llmRevision`.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> same_facts{
      {{"id", "llmId"}, {"revision", "llmRevision"}, {"quantization", "quantization"}, {"contextLength", "contextLength"}}};
  const auto& facts = member(doc, "modelFacts");
  if (!members_equal(member(model_manifest, "llm"), facts, same_facts)) return refuse();
  if (!all_in_index(member(facts, "evidenceIds"), ix.evidence)) return refuse();

  if (auto checked = check_components(doc, model_manifest, ix); !checked) return checked;
  if (auto checked = check_engine_builds(engine_manifests, ix); !checked) return checked;
  // Case ids need to be unique only within their piece of evidence. A case that passed must not
  // name a kind of failure.
  for (const auto& [id, evidence] : ix.evidence) {
    auto cases = index_by_id(member(*evidence, "cases"));
    if (!cases) return std::unexpected(cases.error());
    for (const auto& [case_id, evidence_case] : *cases) {
      if (is_text(member(*evidence_case, "outcome"), "passed") &&
          !is_text(member(*evidence_case, "failureKind"), "none")) {
        return refuse();
      }
    }
  }
  // Must run before check_lifecycle, which finds withdrawn assertions through the index filled
  // here.
  if (auto checked = check_qualifications(doc, ix); !checked) return checked;
  return check_lifecycle(doc, ix);
}

}  // namespace tavrin::capabilities
