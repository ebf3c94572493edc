/*
 * Judges the values of a catalog and its offers once the JSON types are known to fit, and answers
 * questions about an offer's distribution and backends. Validation runs from the catalog down to
 * each offer, its artifacts and its file references, and stops at the first broken rule, whose
 * code is returned. The artifact step collects lower-cased paths that the reference step then
 * looks up, so their order matters. Nothing is changed or kept between calls.
 */
#include "ai-core/catalog/catalog_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <unordered_set>

#include "ai-core/json/json.hpp"
#include "ai-core/text.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin {

namespace {

constexpr std::uint32_t catalog_schema_version = 1;
constexpr std::string_view catalog_program = "AI-Server";
constexpr std::size_t max_offers = 10000;
constexpr std::size_t max_artifacts = 4096;
constexpr std::uint64_t max_package_bytes = 214'748'364'800;  // 200 GiB
constexpr std::size_t max_signature_bytes = 4096;
constexpr std::uint32_t mode_file = 0644;
// JSON holds modes in decimal, so the two accepted values appear there as 420 (0644) and 493
// (0755).
constexpr std::uint32_t mode_executable = 0755;
constexpr std::uint32_t min_maximum_context = 512;
constexpr std::uint32_t max_maximum_context = 262'144;
constexpr std::size_t max_model_id_bytes = 256;
constexpr std::size_t max_quantization_bytes = 128;
constexpr std::uint64_t max_memory_bytes = 2'199'023'255'552;  // 2 TiB
constexpr std::size_t max_evidence_documents = 2;
constexpr std::size_t max_document_bytes = 1'048'576;

constexpr std::array<std::string_view, 2> cuda_runtime_files{"runtime/ggml-cuda.dll", "runtime/libggml-cuda.so"};
constexpr std::array<std::string_view, 2> vulkan_runtime_files{"runtime/ggml-vulkan.dll",
                                                               "runtime/libggml-vulkan.so"};

using Verdict = std::expected<void, ValidationError>;

Verdict fail_with(std::string_view code) { return std::unexpected(validation_error(code)); }

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Compares paths byte for byte, unlike the case-insensitive lookup used for file references.
bool has_artifact(const Offer& offer, std::span<const std::string_view> paths) {
  return std::any_of(offer.artifacts.begin(), offer.artifacts.end(), [&](const Artifact& artifact) {
    return std::find(paths.begin(), paths.end(), artifact.path) != paths.end();
  });
}

// Measures the document as written compactly, so whitespace in the source text does not count
// toward the 1 MiB bound.
bool fits_document_bound(const json::Value& value) { return json::write_compact(value).size() <= max_document_bytes; }

// A parsed integer may be held as signed or unsigned, so both forms are accepted; a floating-point
// 8192.0 is not. The sign is tested before the cast, because a negative number would turn into a
// huge unsigned one.
bool is_non_negative_integer_equal(const json::Value& value, std::uint64_t expected) {
  if (value.is_uint64()) return value.get_uint64() == expected;
  if (value.is_int64()) return value.get_int64() >= 0 && static_cast<std::uint64_t>(value.get_int64()) == expected;
  return false;
}

// Requires the `memory` and `capabilities` objects, and a `contextLength` equal to the offer's own
// context, so the two cannot drift apart. `qualityAcceptance` may be absent, but if present it
// needs a `limitations` array of strings, which may be empty. The size is checked last because it
// serializes the whole document.
bool is_valid_qualification(const json::Value& value, std::uint32_t context) {
  const json::Object* root = value.if_object();
  if (root == nullptr) return false;
  const json::Value* memory = root->if_contains("memory");
  if (memory == nullptr || !memory->is_object()) return false;
  const json::Value* capabilities = root->if_contains("capabilities");
  if (capabilities == nullptr || !capabilities->is_object()) return false;
  const json::Value* context_length = capabilities->get_object().if_contains("contextLength");
  if (context_length == nullptr || !is_non_negative_integer_equal(*context_length, context)) return false;
  if (const json::Value* acceptance = root->if_contains("qualityAcceptance")) {
    if (!acceptance->is_object()) return false;
    const json::Value* limitations = acceptance->get_object().if_contains("limitations");
    if (limitations == nullptr || !limitations->is_array()) return false;
    const json::Array& list = limitations->get_array();
    if (!std::all_of(list.begin(), list.end(), [](const json::Value& v) { return v.is_string(); })) return false;
  }
  return fits_document_bound(value);
}

// Map keys are unique, so each of the two permitted names occurs at most once; an empty map is
// valid.
bool is_valid_evidence(const std::map<std::string, json::Value>& documents) {
  if (documents.size() > max_evidence_documents) return false;
  return std::all_of(documents.begin(), documents.end(), [](const auto& entry) {
    const auto& [key, document] = entry;
    return (key == "provenance" || key == "measurements") && document.is_object() && fits_document_bound(document);
  });
}

// Absent optional fields pass, and sizes count bytes, not characters. A stated maximum context
// must lie within 512 to 262144 and may not be below the offer's context: with a context of 8192,
// a maximum of 4096 is refused.
bool is_valid_model_info(const Offer& offer, const ModelInfo& info) {
  if (offer.kind != "model") return false;
  if (info.maximum_context && (*info.maximum_context < min_maximum_context ||
                               *info.maximum_context > max_maximum_context || *info.maximum_context < offer.context))
    return false;
  if (info.tier && !is_one_of(*info.tier, {"mini", "basic", "medium", "advanced"})) return false;
  if (info.model_id.empty() || info.model_id.size() > max_model_id_bytes) return false;
  if (info.quantization && info.quantization->size() > max_quantization_bytes) return false;
  if (info.minimum_ram_bytes && *info.minimum_ram_bytes > max_memory_bytes) return false;
  if (info.minimum_vram_bytes && *info.minimum_vram_bytes > max_memory_bytes) return false;
  if (!info.qualification.is_null() && !is_valid_qualification(info.qualification, offer.context)) return false;
  return is_valid_evidence(info.evidence_documents);
}

// An offer without a distribution passes whatever its kind. A stated one must belong to its kind,
// so a "release" offer that names any is refused.
bool is_valid_distribution(const Offer& offer) {
  if (!offer.distribution) return true;
  const std::string_view word = *offer.distribution;
  if (offer.kind == "engine") return word == engine_distribution || word == release_engine_distribution;
  return offer.kind == "model" && (word == files_distribution || word == hub_files_distribution);
}

// The version follows the same character rules as the id. A download has at least one byte, while
// a single artifact may be empty.
bool are_valid_header_fields(const Offer& offer) {
  return is_valid_component_id(offer.id) && is_valid_component_id(offer.version) && !offer.name.empty() &&
         offer.name.size() <= max_offer_name_bytes && is_one_of(offer.kind, {"model", "release", "engine"}) &&
         !offer.artifacts.empty() && offer.artifacts.size() <= max_artifacts && offer.download_bytes >= 1 &&
         offer.download_bytes <= max_package_bytes && is_sha256_hex(offer.sha256) &&
         offer.signature.size() <= max_signature_bytes;
}

// Fills `lowered_paths`; false at the first bad artifact. A path that is not
// valid UTF-8 cannot be lower-cased and is refused with it.
bool are_valid_artifacts(const Offer& offer, std::unordered_set<std::string>& lowered_paths) {
  lowered_paths.reserve(offer.artifacts.size());
  for (const Artifact& artifact : offer.artifacts) {
    if (!is_safe_relative_path(artifact.path)) return false;
    std::optional<std::string> lowered = unicode_lower(artifact.path);
    // insert reports false for a path already present, so "runtime/A" and "Runtime/a" collide
    // here; on a case-insensitive file system they would be one file.
    if (!lowered || !lowered_paths.insert(std::move(*lowered)).second) return false;
    if (!is_sha256_hex(artifact.sha256)) return false;
    if (artifact.bytes > max_package_bytes) return false;
    if (artifact.mode && *artifact.mode != mode_file && *artifact.mode != mode_executable) return false;
  }
  return true;
}

bool are_valid_file_references(const Offer& offer, const std::unordered_set<std::string>& lowered_paths) {
  // Pointers to the members let the loop tell by address which field it is looking at, even when
  // two fields hold the same text.
  for (const std::optional<std::string>* reference :
       {&offer.executable, &offer.weights, &offer.projector, &offer.chat_template}) {
    if (!*reference) continue;
    // The only artifact of such an offer is the archive itself, so the executable's path cannot be
    // found among the artifacts.
    if (reference == &offer.executable && is_release_archive_offer(offer)) continue;
    const std::optional<std::string> lowered = unicode_lower(**reference);
    if (!lowered || !lowered_paths.contains(*lowered)) return false;
  }
  return true;
}

bool looks_like_engine_file(std::string_view path) {
  const std::string lowered = ascii_lower(path);
  for (std::string_view suffix : {".exe", ".dll", ".so", ".dylib"})
    if (lowered.ends_with(suffix)) return true;
  // Searches the whole path, so a directory with this name is enough to match.
  return lowered.find("llama-server") != std::string::npos;
}

bool is_valid_model_structure(const Offer& offer) {
  // A model must name its weights and must not name an executable.
  if (!offer.weights || offer.executable) return false;
  // A model of a file distribution names no engine when none is on offer.
  if (offer.compatible_engines.empty() && !is_file_set_offer(offer)) return false;
  return std::none_of(offer.artifacts.begin(), offer.artifacts.end(),
                      [](const Artifact& artifact) { return looks_like_engine_file(artifact.path); });
}

bool is_valid_engine_structure(const Offer& offer) {
  return offer.executable && !offer.weights && offer.compatible_engines.empty();
}

}  // namespace

// Each offer is validated before its id is checked for repetition, so a broken duplicate reports
// its own fault and not DUPLICATE_OFFER. Ids are compared exactly: "a" and "A" are two offers.
Verdict validate_catalog(const Catalog& catalog) {
  if (catalog.schema_version != catalog_schema_version || catalog.program != catalog_program ||
      catalog.offers.size() > max_offers)
    return fail_with("INVALID_CATALOG");
  // The views point into the ids of `catalog`, which outlives the set, so no id is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(catalog.offers.size());
  for (const Offer& offer : catalog.offers) {
    if (Verdict verdict = validate_offer(offer); !verdict) return verdict;
    if (!seen.insert(offer.id).second) return fail_with("DUPLICATE_OFFER");
  }
  return {};
}

// The order of the checks decides which code is reported when several rules are broken. Model
// details on an engine, for example, give INVALID_MODEL_INFO before its structure is looked at.
Verdict validate_offer(const Offer& offer) {
  if (offer.model_info && !is_valid_model_info(offer, *offer.model_info)) return fail_with("INVALID_MODEL_INFO");
  if (!is_valid_distribution(offer)) return fail_with("INVALID_DISTRIBUTION");
  if (!are_valid_header_fields(offer)) return fail_with("INVALID_CATALOG");
  std::unordered_set<std::string> lowered_paths;
  // The left side must run first because it fills the set that the right side reads; when it
  // fails, the partly filled set is never used.
  if (!are_valid_artifacts(offer, lowered_paths) || !are_valid_file_references(offer, lowered_paths))
    return fail_with("INVALID_ARTIFACT");
  if (offer.kind == "model" && !is_valid_model_structure(offer)) return fail_with("MODEL_CONTAINS_ENGINE");
  if (offer.kind == "engine" && !is_valid_engine_structure(offer)) return fail_with("INVALID_ENGINE");
  return {};
}

// An empty optional never equals a word, so an offer without a distribution is not a file set.
bool is_file_set_offer(const Offer& offer) {
  return offer.distribution == files_distribution || offer.distribution == hub_files_distribution;
}

// Recognizes an engine whose single artifact is the download itself, shown by equal size and equal
// hash.
bool is_release_archive_offer(const Offer& offer) {
  if (offer.kind != "engine" || offer.distribution != release_engine_distribution || offer.artifacts.size() != 1)
    return false;
  const Artifact& archive = offer.artifacts.front();
  return archive.bytes == offer.download_bytes && archive.sha256 == offer.sha256;
}

bool is_valid_component_id(std::string_view id) {
  // Both dot names consist of allowed characters but mean the current and the parent directory in
  // a path, so they are excluded by name. A slash is not in the character set, so an id stays one
  // path segment.
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// A package that carries a CUDA or Vulkan library reports "auto" whatever backend it declares;
// otherwise the declared value is returned, which may be absent.
std::optional<std::string> engine_package_backend(const Offer& offer) {
  if (offer.kind == "engine" && offer.distribution == engine_distribution &&
      (has_artifact(offer, cuda_runtime_files) || has_artifact(offer, vulkan_runtime_files)))
    return "auto";
  return offer.backend;
}

// Every engine serves "cpu" and "auto". Otherwise the declared backend counts first, then the
// bundled libraries: an `engine_distribution` offer that declares "cpu" and contains
// `runtime/libggml-cuda.so` also supports "cuda".
bool engine_supports_backend(const Offer& offer, std::string_view backend) {
  if (backend == "cpu" || backend == "auto") return offer.kind == "engine";
  if (offer.backend == backend) return true;
  if (offer.distribution != engine_distribution) return false;
  if (backend == "cuda") return has_artifact(offer, cuda_runtime_files);
  if (backend == "vulkan") return has_artifact(offer, vulkan_runtime_files);
  return false;
}

}  // namespace tavrin
