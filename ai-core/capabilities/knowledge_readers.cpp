/*
 * Decides whether claims of exact prompt-token counts are backed by the evidence documents held in
 * the cache. has_exact_count_evidence tries the caseRefs in turn: a reference leads to an evidence
 * record in the root, the record's digest to a cached document, and that document must then pass
 * checks of identity, settings, case and counts. Other functions here are plain lookups over
 * engines, accounting fields and limits. No state is kept between calls, and returned pointers
 * refer into the JSON passed in, which must outlive them.
 */
#include "ai-core/capabilities/knowledge_readers.hpp"

#include <optional>

#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::capabilities {

namespace {

constexpr std::string_view native_protocol = "local-ai.native-capabilities";
// Compared twice: with the protocol of the evidence record in the root, and with the document's
// own protocolVersion.
constexpr std::string_view native_protocol_version = "1.0.1";
// ControlSettings is a flat map, so the nested enable_thinking flag is held under this dotted key.
constexpr std::string_view thinking_key = "chat_template_kwargs.enable_thinking";

// The id alone does not select a record: protocol, version and the tested profile's adapter must
// agree as well, and the scan goes on past a record that fails one of them.
const json::Value* find_native_evidence(const json::Value& root, const json::Value& evidence_id,
                                        const json::Value& adapter) {
  for (const auto& evidence : elements(member(root, "evidence"))) {
    const auto& protocol = member(evidence, "protocol");
    if (member(evidence, "id") == evidence_id && is_text(member(protocol, "id"), native_protocol) &&
        is_text(member(protocol, "version"), native_protocol_version) && member(evidence, "adapter") == adapter) {
      return &evidence;
    }
  }
  return nullptr;
}

// The record's SHA-256 is the key into the cached references. An unknown digest, bad base64 or a
// document that strict parsing rejects gives nothing, which the caller takes as no proof.
std::optional<json::Value> read_evidence_document(const KnowledgeEntry& entry, const json::Value& evidence) {
  const auto found = entry.cache.references.find(text_of(member(member(evidence, "artifact"), "sha256")));
  if (found == entry.cache.references.end()) return std::nullopt;
  const auto bytes = base64_decode_strict(found->second);
  if (!bytes) return std::nullopt;
  auto document = json::parse_strict_json(*bytes, evidence_document_limit);
  if (!document) return std::nullopt;
  return std::move(*document);
}

// Ties the document to the adapter, the subject and a build of the engine, so counts measured on
// another model or engine prove nothing here. `context` is written before the later checks run and
// has meaning only when the result is true.
bool document_identity_holds(const json::Value& document, const json::Value& root, const json::Value& tested_profile,
                             const json::Value& engine, std::uint64_t& context) {
  if (member(document, "adapter") != member(tested_profile, "adapter")) return false;
  const auto tokens = nonnegative_integer(member(member(document, "conditions"), "contextTokens"));
  if (!tokens || *tokens < 1) return false;
  context = *tokens;
  const auto& subject = member(root, "subject");
  if (!is_text(member(document, "protocolVersion"), native_protocol_version) ||
      member(document, "sourceManifestSha256") != member(member(subject, "manifest"), "sha256")) {
    return false;
  }
  bool built = false;
  // One build of the engine with the document's manifest digest is enough; it need not be the
  // installed one.
  for (const auto& build : elements(member(engine, "builds"))) {
    if (member(member(build, "manifest"), "sha256") == member(document, "engineManifestSha256")) {
      built = true;
      break;
    }
  }
  if (!built) return false;
  const auto& claimed = member(document, "subject");
  for (const std::string_view name : {"model", "version", "platform", "architecture"}) {
    if (member(claimed, name) != member(subject, name)) return false;
  }
  return true;
}

// The comparisons whose id names a case run under the profile: the case id
// itself, or it followed by "-call" or "-result".
std::vector<const json::Value*> comparisons_of_profile(std::span<const json::Value> comparisons,
                                                       const json::Value& cases, const json::Value& profile_id) {
  // With a case "c1" of the profile, the comparisons "c1", "c1-call" and "c1-result" are taken and
  // "c1-other" is not. Pointers are collected, so the comparisons must outlive the result.
  std::vector<const json::Value*> selected;
  for (const auto& comparison : comparisons) {
    const auto& id = member(comparison, "id");
    if (!id.is_string()) continue;
    const std::string_view x = id.get_string();
    for (const auto& run : elements(cases)) {
      const auto& case_id = member(run, "id");
      if (member(run, "profileId") != profile_id || !case_id.is_string()) continue;
      const std::string y(case_id.get_string());
      if (x == y || x == y + "-call" || x == y + "-result") {
        selected.push_back(&comparison);
        // Stops at the first case that fits, so a comparison is selected at most once.
        break;
      }
    }
  }
  return selected;
}

bool case_ref_proves_count(const json::Value& ref, const KnowledgeEntry& entry, const json::Value& tested_profile,
                           const ControlSettings& settings, const json::Value& assertion, const json::Value& engine) {
  const json::Value* evidence = find_native_evidence(entry.root, member(ref, "evidenceId"), member(tested_profile, "adapter"));
  if (evidence == nullptr) return false;
  // `profile`, `count_case` and the comparisons below point into this local document, so it has to
  // live until the last check.
  const auto document = read_evidence_document(entry, *evidence);
  if (!document) return false;
  std::uint64_t context = 0;
  if (!document_identity_holds(*document, entry.root, tested_profile, engine, context)) return false;
  const json::Value* profile = find_tested_profile_by_settings(member(*document, "testedProfiles"), settings);
  if (profile == nullptr) return false;
  const json::Value* count_case = find_passed_count_case(member(*document, "cases"), assertion);
  if (count_case == nullptr) return false;
  const auto comparisons = elements(member(member(*count_case, "observations"), "comparisons"));
  // An empty list would pass comparisons_within_context, hence the separate test. The counts are
  // checked for the whole case, before the selection by profile, so one mismatch under another
  // profile also rejects the reference.
  if (comparisons.empty() || !comparisons_within_context(comparisons, context)) return false;
  const auto selected = comparisons_of_profile(comparisons, member(*document, "cases"), member(*profile, "id"));
  if (selected.empty()) return false;
  // With thinking on, equal counts are not enough: a selected comparison must also show that
  // reasoning bytes were in the input.
  const auto thinking = settings.find(thinking_key);
  if (thinking != settings.end() && thinking->second == json::Value(true)) return any_reasoning_bytes_in_input(selected);
  return true;
}

}  // namespace

bool has_exact_count_evidence(const json::Value& case_refs, const KnowledgeEntry& entry,
                              const json::Value& tested_profile, const ControlSettings& settings,
                              const json::Value& assertion, const json::Value& engine) {
  for (const auto& ref : elements(case_refs)) {
    if (case_ref_proves_count(ref, entry, tested_profile, settings, assertion, engine)) return true;
  }
  return false;
}

// Both sides must hold the same keys and values: a profile with one setting more or less does not
// match, and an empty settings object matches only empty settings.
const json::Value* find_tested_profile_by_settings(const json::Value& tested_profiles,
                                                   const ControlSettings& settings) {
  for (const auto& profile : elements(tested_profiles)) {
    const auto& own = member(profile, "settings");
    if (!own.is_object()) continue;
    ControlSettings normalised;
    bool usable = true;
    for (const auto& setting : own.get_object()) {
      const std::string_view name = setting.key();
      if (name == "reasoning_effort" || name == "reasoning_budget_tokens") {
        normalised[std::string(name)] = setting.value();
      } else if (name == "chat_template_kwargs" && setting.value().is_object() &&
                 setting.value().get_object().size() == 1 && setting.value().get_object().contains("enable_thinking")) {
        // {"chat_template_kwargs": {"enable_thinking": true}} becomes
        // "chat_template_kwargs.enable_thinking": true. A second key inside the kwargs makes the
        // profile unusable, since it could not be expressed in the flat form.
        normalised[std::string(thinking_key)] = setting.value().get_object().at("enable_thinking");
      } else {
        // An unrecognised setting rules the profile out instead of being dropped, as dropping it
        // would let a run under different conditions match.
        usable = false;
        break;
      }
    }
    if (usable && normalised == settings) return &profile;
  }
  return nullptr;
}

const json::Value* find_passed_count_case(const json::Value& cases, const json::Value& assertion) {
  for (const auto& run : elements(cases)) {
    for (const auto& ref : elements(member(assertion, "caseRefs"))) {
      if (member(ref, "caseId") != member(run, "id")) continue;
      if (is_text(member(run, "capability"), "tokens.count_exact") && is_text(member(run, "outcome"), "passed")) {
        return &run;
      }
      // The ids matched but the case is not a passed count, so further references cannot change
      // the answer for this case; go on to the next one.
      break;
    }
  }
  return nullptr;
}

// With a context of 4096, an expected and actual count of 4096 passes, while 0, 4097 or an actual
// count that differs by one fails the whole list.
bool comparisons_within_context(std::span<const json::Value> comparisons, std::uint64_t context) {
  for (const auto& comparison : comparisons) {
    const auto& expected = member(comparison, "expectedPromptTokens");
    const auto tokens = nonnegative_integer(expected);
    if (!tokens || *tokens < 1 || *tokens > context || member(comparison, "actualPromptTokens") != expected) {
      return false;
    }
  }
  return true;
}

bool any_reasoning_bytes_in_input(std::span<const json::Value* const> comparisons) {
  for (const auto* comparison : comparisons) {
    if (member(*comparison, "reasoningBytesPresentInInput") == json::Value(true)) return true;
  }
  return false;
}

const json::Value* find_qualification_engine(const json::Value& engines, const json::Value& qualification) {
  for (const auto& engine : elements(engines)) {
    if (member(engine, "id") == member(qualification, "engineId")) return &engine;
  }
  return nullptr;
}

bool lists_prompt_tokens(const json::Value& fields) {
  for (const auto& field : elements(fields)) {
    if (is_text(field, "promptTokens")) return true;
  }
  return false;
}

// No required limits means nothing to prove, so the answer is yes even for an assertion without
// limits. Otherwise metric, relation and value must meet in one and the same limit.
bool assertion_declares_limits(std::span<const RequiredLimit> required, const json::Value& assertion) {
  if (required.empty()) return true;
  const auto limits = elements(member(assertion, "limits"));
  if (limits.empty()) return false;
  for (const auto& want : required) {
    bool declared = false;
    for (const auto& limit : limits) {
      const auto& value = member(limit, "value");
      // An integer may be stored signed or unsigned, so both forms are compared. The sign test
      // comes before the cast because a negative value would turn into a huge unsigned one. A
      // value stored as floating point does not count.
      const bool integer_equal = (value.is_uint64() && want.value >= 0 &&
                                  value.get_uint64() == static_cast<std::uint64_t>(want.value)) ||
                                 (value.is_int64() && value.get_int64() == want.value);
      if (is_text(member(limit, "metric"), want.metric) && is_text(member(limit, "relation"), want.relation) &&
          integer_equal) {
        declared = true;
        break;
      }
    }
    if (!declared) return false;
  }
  return true;
}

}  // namespace tavrin::capabilities
