/*
 * Checks parsed catalog documents by hand: model and engine release manifests against the catalog
 * entry that names them, then qualification reports and evidence documents against the release
 * they describe. Small readers fetch one member and test its type and range, and the larger
 * validators chain them, stopping at the first failure. The two manifest validators return the
 * release's artifacts as typed records, while the report and evidence validators only pass or
 * fail. Nothing is kept between calls, but several readers return views or pointers into the JSON
 * they were given, so that document must outlive the result.
 */
#include "ai-server/catalog/keldo_contracts.hpp"

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/text.hpp"
#include "ai-core/web_address.hpp"

namespace tavrin::server {

namespace {

// Nearly every failed check ends in this one error, so a caller learns that the document was
// refused but not which member caused it.
std::unexpected<ApiError> refused() { return std::unexpected(invalid_keldo_catalog_error()); }

// The first failing check of a sequence ends it.
#define TRY(expression)                                  \
  if (auto checked = (expression); !checked) {           \
    return std::unexpected(std::move(checked).error()); \
  }

using json::member_or_null;

// An integer may be held as signed or unsigned, so both count. A value held as a double does not,
// even when it is whole.
bool is_integer(const json::Value& value) { return value.is_int64() || value.is_uint64(); }

// Gives nullopt for negative numbers, doubles and every other kind, so a caller can test type and
// sign in one step.
std::optional<std::uint64_t> unsigned_of(const json::Value& value) {
  if (value.is_uint64()) return value.as_uint64();
  if (value.is_int64() && value.as_int64() >= 0) return static_cast<std::uint64_t>(value.as_int64());
  return std::nullopt;
}

// The limit counts bytes, not characters: 4096 passes and 4097 does not. An empty string is
// treated like a missing one.
bool is_text(const json::Value& value) {
  return value.is_string() && !value.as_string().empty() && value.as_string().size() <= 4096;
}

Result<void> require_string_equal(const json::Value& value, std::string_view expected) {
  if (!value.is_string() || std::string_view(value.as_string()) != expected) return refused();
  return {};
}

// Only a real boolean false passes. A missing flag is refused too, since absence must not be read
// as false.
Result<void> require_false(const json::Value& value) {
  if (!value.is_bool() || value.as_bool()) return refused();
  return {};
}

// ASCII only. Space, backslash, colon, percent and non-ASCII bytes fall outside the set.
bool is_path_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_' || c == '~';
}

// Upper-case letters are left out, so a media type must already be written in lower case.
bool is_media_type_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
}

// Needs exactly one slash with something on both sides. "application/json" passes; "text/plain;
// charset=utf-8" fails because neither the semicolon nor the space is an allowed byte, which rules
// out parameters.
bool valid_media_type(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
  const auto type = text.substr(0, slash);
  const auto subtype = text.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  for (char c : text)
    if (c != '/' && !is_media_type_byte(c)) return false;
  return true;
}

// Measured values may be written as 12 or 12.5, so all three number kinds are accepted. Zero,
// negatives and non-numbers are not.
bool is_positive_number(const json::Value& value) {
  if (value.is_double()) return value.as_double() > 0;
  if (value.is_int64()) return value.as_int64() > 0;
  if (value.is_uint64()) return value.as_uint64() > 0;
  return false;
}

// The release's `version` as its decimal text: an integer of at least 1.
Result<std::string> release_version_text(const json::Value& release) {
  auto version = require_count(release, "version", 1);
  if (!version) return std::unexpected(version.error());
  return std::to_string(*version);
}

}  // namespace

// Follows the keys one level at a time and returns a reference into `value`, or a null value once
// a step finds nothing. That lets callers test a nested member without checking each parent. Do
// not pass a temporary whose result is used later.
const json::Value& json_at(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* current = &value;
  for (auto key : keys) current = &member_or_null(*current, key);
  return *current;
}

// Compares integers by value whether they are held as signed or unsigned, so a signed 5 equals an
// unsigned 5. An integer does not equal a double: 5 and 5.0 differ. This covers the top level
// only; other kinds use the library's comparison. Two nulls are equal, so a match alone does not
// prove that a member is present.
bool json_equal(const json::Value& a, const json::Value& b) {
  if (is_integer(a) || is_integer(b)) {
    if (!is_integer(a) || !is_integer(b)) return false;
    // A negative number can only be held as signed, so it can only equal another signed value.
    // Past the next line both sides are non-negative and can be compared as unsigned.
    if (a.is_int64() && a.as_int64() < 0) return b.is_int64() && b.as_int64() == a.as_int64();
    if (b.is_int64() && b.as_int64() < 0) return false;
    return unsigned_of(a) == unsigned_of(b);
  }
  return a == b;
}

// The returned view points into `object` and is valid only as long as that document is alive and
// unchanged.
Result<std::string_view> require_text(const json::Value& object, std::string_view key) {
  const auto& value = member_or_null(object, key);
  if (!is_text(value)) return refused();
  return std::string_view(value.as_string());
}

// The minimum is inclusive. Missing, negative and non-integer values fail in the same way as one
// that is too small.
Result<std::uint64_t> require_count(const json::Value& object, std::string_view key, std::uint64_t minimum) {
  auto value = unsigned_of(member_or_null(object, key));
  if (!value || *value < minimum) return refused();
  return *value;
}

// Both bounds are inclusive. On success the pointer is never null and refers to the array inside
// `object`, which still owns it.
Result<const json::Array*> require_list(const json::Value& object, std::string_view key, std::size_t minimum,
                                        std::size_t maximum) {
  const auto& value = member_or_null(object, key);
  if (!value.is_array() || value.as_array().size() < minimum || value.as_array().size() > maximum) return refused();
  return &value.as_array();
}

// Tells an absent flag, which is an error, from a false one, which is a value. Callers that only
// wrap this in TRY therefore demand presence and accept either answer.
Result<bool> require_flag(const json::Value& object, std::string_view key) {
  const auto& value = member_or_null(object, key);
  if (!value.is_bool()) return refused();
  return value.as_bool();
}

// "failed" is as valid as "passed": this checks that a result was stated, not that it was good.
Result<void> require_result_word(const json::Value& object, std::string_view key) {
  auto text = require_text(object, key);
  if (!text || (*text != "passed" && *text != "failed")) return refused();
  return {};
}

// Returns the normalized digest, so two digests can be compared as plain strings. An error from
// the normalizer is passed on unchanged.
Result<std::string> require_digest(const json::Value& object, std::string_view key) {
  auto text = require_text(object, key);
  if (!text) return std::unexpected(text.error());
  return normalize_sha256_digest(*text);
}

// With majors {1}, "1.4.2" passes, while "2.0.0" and any pre-release are refused. Minor and patch
// are not limited here; the parsed version is returned so that callers can branch on it.
Result<SemanticVersion> require_schema_version(const json::Value& document, std::initializer_list<std::uint64_t> majors) {
  auto text = require_text(document, "schemaVersion");
  if (!text) return std::unexpected(text.error());
  auto version = parse_semantic_version(*text);
  if (!version || !version->pre_release.empty()) return refused();
  for (auto major : majors)
    if (version->major == major) return *version;
  return refused();
}

// Checks only that each value is a known word. Whether the pair matches another document is
// compared by the caller.
Result<void> require_platform_and_architecture(const json::Value& document) {
  auto platform = require_text(document, "platform");
  if (!platform || (*platform != "linux" && *platform != "macos" && *platform != "windows")) return refused();
  auto architecture = require_text(document, "architecture");
  if (!architecture || (*architecture != "arm64" && *architecture != "x86_64")) return refused();
  return {};
}

// Joins the parts with hyphens and checks the finished id rather than each part, so the parts "a"
// and "b" are judged as "a-b".
Result<std::string> require_catalog_id(std::initializer_list<std::string_view> parts) {
  std::string id;
  bool first = true;
  for (auto part : parts) {
    if (!first) id += "-";
    first = false;
    id += part;
  }
  if (!is_valid_component_id(id)) return refused();
  return id;
}

// Turns one manifest entry into an Artifact. `seen` must be the same set for all entries of one
// list, since duplicates are found through it.
Result<Artifact> check_release_artifact(const json::Value& entry, bool media_types, bool modes,
                                        std::unordered_set<std::string>& seen) {
  auto path = require_text(entry, "path");
  if (!path || !is_safe_relative_path(*path)) return refused();
  // The allowed bytes are checked in addition to the relative-path rule; a path has to satisfy
  // both.
  for (char c : *path)
    if (!is_path_byte(c)) return refused();
  // Paths are compared in lower case because "runtime/A" and "runtime/a" would land on one file on
  // a case-insensitive file system. The artifact itself keeps its original spelling.
  if (!seen.insert(ascii_lower(*path)).second) return refused();
  if (media_types) {
    auto media_type = require_text(entry, "mediaType");
    if (!media_type || !valid_media_type(*media_type)) return refused();
  }
  Artifact artifact{std::string(*path), 0, {}, std::nullopt};
  if (modes) {
    auto mode = require_count(entry, "mode", 0);
    // JSON has no octal, so the modes appear in decimal: 493 is 0755 (7*64 + 5*8 + 5) and 420 is
    // 0644 (6*64 + 4*8 + 4). No other mode is accepted.
    if (!mode || (*mode != 493 && *mode != 420)) return refused();
    artifact.mode = static_cast<std::uint32_t>(*mode);
  }
  // Lists with media types need at least one byte per file; lists without them may contain empty
  // files.
  auto size = require_count(entry, "sizeBytes", media_types ? 1 : 0);
  // The upper bound is 200 GiB (200 * 1024^3) for a single file, inclusive.
  if (!size || *size > 214748364800ULL) return refused();
  artifact.bytes = *size;
  auto digest = require_digest(entry, "sha256");
  if (!digest) return std::unexpected(digest.error());
  artifact.sha256 = std::move(*digest);
  return artifact;
}

// One bad entry refuses the whole list. The two flags stand here in the opposite order to
// check_release_artifact, and both are bool, so a swapped call would still compile.
Result<std::vector<Artifact>> validate_release_artifacts(const json::Value& manifest, bool modes, bool media_types) {
  auto list = require_list(manifest, "artifacts", 1, 4096);
  if (!list) return std::unexpected(list.error());
  std::unordered_set<std::string> seen;
  std::vector<Artifact> artifacts;
  artifacts.reserve((*list)->size());
  for (const auto& entry : **list) {
    auto artifact = check_release_artifact(entry, media_types, modes, seen);
    if (!artifact) return std::unexpected(artifact.error());
    artifacts.push_back(std::move(*artifact));
  }
  return artifacts;
}

// Returns the manifest's artifacts once its identity agrees with the catalog entry and its
// required members are present. Modes are not read for models, so each artifact's `mode` stays
// empty.
Result<std::vector<Artifact>> validate_model_release(const json::Value& manifest, const json::Value& entry) {
  TRY(require_schema_version(manifest, {1}));
  TRY(require_text(manifest, "model"));
  TRY(require_platform_and_architecture(manifest));
  // The manifest's model was proved to be text above, so equality proves the same for the entry's.
  if (!json_equal(member_or_null(manifest, "model"), member_or_null(entry, "model"))) return refused();
  auto version = require_count(manifest, "version", 1);
  auto entry_version = require_count(entry, "version", 1);
  if (!version || !entry_version || *version != *entry_version) return refused();
  // A model entry keeps platform and architecture under "artifact"; an engine entry keeps them at
  // its top level.
  if (!json_equal(member_or_null(manifest, "platform"), json_at(entry, {"artifact", "platform"}))) return refused();
  if (!json_equal(member_or_null(manifest, "architecture"), json_at(entry, {"artifact", "architecture"}))) return refused();
  const auto& sizes = member_or_null(manifest, "sizes");
  for (auto key : {"downloadBytes", "installedBytes", "temporaryStorageBytes", "requiredDiskBytes"})
    TRY(require_count(sizes, key, 1));
  const auto& runtime = member_or_null(manifest, "runtime");
  TRY(require_text(runtime, "id"));
  TRY(require_text(runtime, "version"));
  const auto& llm = member_or_null(manifest, "llm");
  for (auto key : {"id", "revision", "quantization", "license"}) TRY(require_text(llm, key));
  auto context = require_count(llm, "contextLength", 1);
  // The accepted context length runs from 512 to 262144, both included; the minimum of 1 above
  // only rejects zero.
  if (!context || *context < 512 || *context > 262144) return refused();
  TRY(require_string_equal(json_at(manifest, {"qualificationDocument", "path"}), "qualification.json"));
  auto artifacts = validate_release_artifacts(manifest, false, true);
  if (!artifacts) return artifacts;
  // The qualification document must also be listed as an artifact, because that is where its size
  // and digest come from. The match is case-sensitive.
  for (const auto& artifact : *artifacts)
    if (artifact.path == "qualification.json") return artifacts;
  return refused();
}

// `platform` is the caller's choice, and both the manifest and the entry must agree with it. The
// architecture is fixed to x86_64.
Result<std::vector<Artifact>> validate_engine_release(const json::Value& manifest, const json::Value& entry,
                                                      std::string_view platform) {
  auto schema = require_schema_version(manifest, {1});
  if (!schema) return std::unexpected(schema.error());
  // Linux needs schema 1.1 or later: "1.0.3" is refused there but accepted for other platforms.
  // Testing the minor is enough because only major 1 gets this far.
  if (platform == "linux" && schema->minor < 1) return refused();
  auto engine = require_text(entry, "engine");
  auto version = require_text(entry, "version");
  if (!engine || !version) return refused();
  const auto& identity = member_or_null(manifest, "identity");
  TRY(require_string_equal(member_or_null(identity, "id"), *engine));
  TRY(require_string_equal(member_or_null(identity, "version"), *version));
  TRY(require_string_equal(member_or_null(identity, "platform"), platform));
  TRY(require_string_equal(member_or_null(identity, "architecture"), "x86_64"));
  TRY(require_string_equal(member_or_null(entry, "platform"), platform));
  TRY(require_string_equal(member_or_null(entry, "architecture"), "x86_64"));
  TRY(require_string_equal(json_at(entry, {"qualification", "status"}), "qualified"));
  TRY(require_string_equal(json_at(manifest, {"qualification", "status"}), "qualified"));
  TRY(require_string_equal(json_at(manifest, {"qualification", "report"}), "notices/qualification.json"));
  TRY(require_string_equal(json_at(manifest, {"archive", "path"}), "engine.zip"));
  auto identity_version = require_text(identity, "version");
  // This version already equals the entry's, so parsing it as a semantic version covers both.
  if (!identity_version || !parse_semantic_version(*identity_version)) return refused();
  TRY(require_digest(manifest, "recipeSha256"));
  const auto& upstream = member_or_null(manifest, "upstream");
  TRY(require_text(upstream, "tag"));
  TRY(require_text(upstream, "version"));
  auto commit = require_text(upstream, "commit");
  // Only a full 40-digit commit hash is accepted, not a shortened one.
  if (!commit || commit->size() != 40) return refused();
  for (char c : *commit)
    if (!is_ascii_hex_digit(c)) return refused();
  TRY(require_count(upstream, "buildNumber", 1));
  TRY(require_text(manifest, "builtAt"));
  const auto& archive = member_or_null(manifest, "archive");
  TRY(require_count(archive, "sizeBytes", 1));
  // The manifest's size is known to be a positive count here, so equality holds the entry's size
  // to the same rule.
  if (!json_equal(member_or_null(archive, "sizeBytes"), json_at(entry, {"archive", "sizeBytes"}))) return refused();
  // Both digests are normalized before they are compared, so differences that normalization
  // removes do not matter.
  auto digest = require_digest(archive, "sha256");
  auto entry_digest = require_digest(member_or_null(entry, "archive"), "sha256");
  if (!digest || !entry_digest || *digest != *entry_digest) return refused();
  // File modes are required only on Linux. On other platforms they are neither read nor stored.
  auto artifacts = validate_release_artifacts(manifest, platform == "linux", false);
  if (!artifacts) return artifacts;
  // Every file must sit below one of four directories, so a file at the root such as "readme.txt"
  // refuses the release.
  for (const auto& artifact : *artifacts) {
    const std::string_view path = artifact.path;
    if (!path.starts_with("runtime/") && !path.starts_with("build/") && !path.starts_with("licenses/") &&
        !path.starts_with("notices/"))
      return refused();
  }
  const std::string_view executable = platform == "windows" ? "runtime/llama-server.exe" : "runtime/llama-server";
  // The server executable must be listed, and on Linux it must have mode 493 so that it can be
  // run. Elsewhere `mode` is empty, so testing it would refuse every release.
  for (const auto& artifact : *artifacts)
    if (artifact.path == executable && (platform != "linux" || artifact.mode == 493u)) return artifacts;
  return refused();
}

// Ties a document to its release by model, version, platform and architecture. The release holds
// its version as an integer and the identity holds it as a string: release version 3 needs "3",
// while "03" or a bare number 3 is refused.
Result<void> check_document_identity(const json::Value& document, const json::Value& release) {
  const auto& identity = member_or_null(document, "identity");
  if (!json_equal(member_or_null(identity, "model"), member_or_null(release, "model"))) return refused();
  auto version = release_version_text(release);
  if (!version) return std::unexpected(version.error());
  TRY(require_string_equal(member_or_null(identity, "version"), *version));
  if (!json_equal(member_or_null(identity, "platform"), member_or_null(release, "platform"))) return refused();
  if (!json_equal(member_or_null(identity, "architecture"), member_or_null(release, "architecture"))) return refused();
  return {};
}

// Requires reasoning to be switched off in all three places: effort, token budget and chat
// template. A missing member is refused, not taken as off.
Result<void> check_request_profile(const json::Value& profile) {
  TRY(require_string_equal(member_or_null(profile, "scope"), "explicit-request"));
  TRY(require_false(member_or_null(profile, "consumerDefault")));
  TRY(require_string_equal(member_or_null(profile, "reasoning_effort"), "none"));
  const auto& budget = member_or_null(profile, "reasoning_budget_tokens");
  // A negative budget becomes nullopt, which differs from 0, so -1 is refused as well.
  if (!is_integer(budget) || unsigned_of(budget) != 0u) return refused();
  TRY(require_false(json_at(profile, {"chat_template_kwargs", "enable_thinking"})));
  return {};
}

// Takes 1 to 100 entries and compares them byte for byte, so entries differing only in case are
// distinct, unlike artifact paths. The returned views point into `object`.
Result<std::vector<std::string_view>> require_unique_texts(const json::Value& object, std::string_view key,
                                                           bool paths) {
  auto list = require_list(object, key, 1, 100);
  if (!list) return std::unexpected(list.error());
  std::vector<std::string_view> texts;
  std::unordered_set<std::string_view> seen;
  for (const auto& element : **list) {
    if (!is_text(element)) return refused();
    const std::string_view text = element.as_string();
    if (paths && !is_safe_relative_path(text)) return refused();
    if (!seen.insert(text).second) return refused();
    texts.push_back(text);
  }
  return texts;
}

// Schema 1 needs only the common part; schema 2 adds detailed memory figures, the request profile
// and the quality decision. Every report must match the release's platform and architecture.
Result<void> validate_qualification_report(const json::Value& report, const json::Value& release) {
  auto schema = require_schema_version(report, {1, 2});
  if (!schema) return std::unexpected(schema.error());
  TRY(require_platform_and_architecture(report));
  if (!json_equal(member_or_null(report, "platform"), member_or_null(release, "platform"))) return refused();
  if (!json_equal(member_or_null(report, "architecture"), member_or_null(release, "architecture"))) return refused();
  const auto& capabilities = member_or_null(report, "capabilities");
  auto context = require_count(capabilities, "contextLength", 1);
  auto release_context = require_count(member_or_null(release, "llm"), "contextLength", 1);
  // A report may cover less context than the release offers, but not more: with a release at
  // 32768, 8192 passes and 65536 is refused.
  if (!context || !release_context || *context > *release_context) return refused();
  TRY(require_count(capabilities, "concurrency", 1));
  TRY(require_flag(capabilities, "fullGpuOffload"));
  TRY(require_flag(capabilities, "multimodal"));
  TRY(require_result_word(member_or_null(report, "performance"), "result"));
  TRY(require_text(report, "testProtocol"));
  TRY(require_unique_texts(report, "evidence", true));
  const auto& memory = member_or_null(report, "memory");
  if (!memory.is_object()) return refused();
  // Identity is mandatory from schema 2 on and optional in schema 1, but once present it must
  // match. The report is known to be an object because schemaVersion was read from it.
  if (schema->major == 2 || report.as_object().contains("identity")) TRY(check_document_identity(report, release));
  if (schema->major == 1) return {};
  TRY(require_string_equal(member_or_null(memory, "method"), "process-telemetry-v1"));
  TRY(require_string_equal(member_or_null(memory, "scope"), "sampled-process-budget"));
  // Zero is a valid reading for each of these; only a missing, negative or non-integer figure is
  // refused.
  for (auto key : {"classTargetVramBytes", "processLimitBytes", "observedPeakProcessVramBytes",
                   "observedPeakProcessRamBytes", "peakSharedGpuBytes", "peakWholeGpuBytes",
                   "minimumAvailableRamBytes", "fileSizeHeuristicBytes", "reservedHeadroomBytes"})
    TRY(require_count(memory, key, 0));
  TRY(require_flag(memory, "physicalTargetDeviceTested"));
  TRY(require_flag(memory, "exclusiveResidency"));
  TRY(require_result_word(memory, "compatibility"));
  TRY(check_request_profile(member_or_null(report, "requestProfile")));
  const auto& acceptance = member_or_null(report, "qualityAcceptance");
  // This is the one accepted decision, which is why a non-empty list of limitations is demanded
  // below.
  TRY(require_string_equal(member_or_null(acceptance, "decision"), "accepted-with-limitations"));
  TRY(require_text(acceptance, "scope"));
  TRY(require_unique_texts(acceptance, "limitations", false));
  return {};
}

namespace {

// Needs at least one material, each with an address that parses and a revision.
Result<void> validate_provenance(const json::Value& document) {
  TRY(require_digest(document, "releaseSpecDigest"));
  const auto& builder = member_or_null(document, "builder");
  TRY(require_text(builder, "name"));
  TRY(require_text(builder, "version"));
  auto materials = require_list(document, "materials", 1, 4096);
  if (!materials) return std::unexpected(materials.error());
  for (const auto& material : **materials) {
    auto uri = require_text(material, "uri");
    if (!uri || !parse_web_address(*uri)) return refused();
    TRY(require_text(material, "revision"));
    // A material's digest is optional, but one that is present must be well formed.
    if (material.is_object() && material.as_object().contains("sha256")) TRY(require_digest(material, "sha256"));
  }
  const auto& invocation = member_or_null(document, "invocation");
  TRY(require_text(invocation, "runtime"));
  TRY(require_text(invocation, "quantization"));
  TRY(require_text(document, "builtAt"));
  return {};
}

// RAM and disk use must be at least 1, but peak VRAM may be 0, as in a run that uses no GPU
// memory. Schema 1 runs end after the speed figures.
Result<void> validate_run(const json::Value& run, bool version_two) {
  for (auto key : {"contextTokens", "peakRamBytes", "diskBytes"}) TRY(require_count(run, key, 1));
  TRY(require_count(run, "peakVramBytes", 0));
  for (auto key : {"promptTokensPerSecond", "generationTokensPerSecond", "loadMilliseconds"})
    if (!is_positive_number(member_or_null(run, key))) return refused();
  if (!version_two) return {};
  TRY(require_count(run, "repetitions", 1));
  for (auto key : {"minimumInputTokens", "prefixReusedTokens", "peakSharedGpuBytes", "peakWholeGpuBytes",
                   "minimumAvailableRamBytes"})
    TRY(require_count(run, key, 0));
  if (!is_positive_number(member_or_null(run, "maximumSampleIntervalMs"))) return refused();
  TRY(require_flag(run, "fullGpuLayersObserved"));
  TRY(require_flag(run, "samplingValid"));
  return {};
}

// The declared context must equal the release's exactly, whereas a qualification report may state
// less.
Result<void> validate_measurements(const json::Value& document, const json::Value& release, bool version_two) {
  auto declared = require_count(document, "declaredMaximumContextTokens", 1);
  auto release_context = require_count(member_or_null(release, "llm"), "contextLength", 1);
  if (!declared || !release_context || *declared != *release_context) return refused();
  const auto& environment = member_or_null(document, "environment");
  TRY(require_text(environment, "gpu"));
  TRY(require_text(environment, "driver"));
  TRY(require_count(environment, "dedicatedVramBytes", 0));
  auto checks = require_list(document, "compatibilityChecks", 1, 100);
  if (!checks) return std::unexpected(checks.error());
  // Each check must state its outcome, but a false `passed` does not refuse the document.
  for (const auto& check : **checks) {
    TRY(require_text(check, "name"));
    TRY(require_flag(check, "passed"));
  }
  auto runs = require_list(document, "runs", 1, 1000);
  if (!runs) return std::unexpected(runs.error());
  for (const auto& run : **runs) TRY(validate_run(run, version_two));
  if (!version_two) return {};
  TRY(check_request_profile(member_or_null(document, "requestProfile")));
  const auto& protocol = member_or_null(document, "memoryProtocol");
  TRY(require_string_equal(member_or_null(protocol, "method"), "process-telemetry-v1"));
  TRY(require_string_equal(member_or_null(protocol, "scope"), "sampled-process-budget"));
  TRY(require_count(protocol, "nominalIntervalMs", 1));
  TRY(require_count(protocol, "hostDedicatedVramBytes", 1));
  for (auto key : {"physicalTargetDeviceTested", "exclusiveResidency", "mappedHostMemoryIncludedInRam"})
    TRY(require_flag(protocol, key));
  TRY(require_text(protocol, "limitations"));
  // Schema 2 must also list the measured files, at least three of them, each with a relative path,
  // a non-zero size and a digest.
  auto set = require_list(document, "artifactSet", 3, 4096);
  if (!set) return std::unexpected(set.error());
  for (const auto& artifact : **set) {
    auto path = require_text(artifact, "path");
    if (!path || !is_safe_relative_path(*path)) return refused();
    TRY(require_count(artifact, "sizeBytes", 1));
    TRY(require_digest(artifact, "sha256"));
  }
  return {};
}

}  // namespace

// Schema and identity are checked before `kind` is looked at, so both kinds share them. An unknown
// kind is refused. Only measurements get stricter with schema 2; provenance follows the same rules
// in both.
Result<void> validate_evidence_document(const json::Value& document, std::string_view kind,
                                        const json::Value& release) {
  auto schema = require_schema_version(document, {1, 2});
  if (!schema) return std::unexpected(schema.error());
  TRY(check_document_identity(document, release));
  if (kind == "provenance") return validate_provenance(document);
  if (kind == "measurements") return validate_measurements(document, release, schema->major == 2);
  return refused();
}

#undef TRY

}  // namespace tavrin::server
