#pragma once
// The contracts of the catalog service's documents: release manifests,
// qualification reports and evidence documents, checked key by key as JSON
// trees. Keys a contract does not name are ignored; an absent key reads as
// null, which no rule accepts. Every refusal is INVALID_KELDO_CATALOG (503),
// without detail, and the first failing check ends the work.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/sha256_digest.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/semantic_version.hpp"

namespace tavrin::server {

// The value under a dotted path of keys; null when a step is absent or not an object.
const json::Value& json_at(const json::Value& value, std::initializer_list<std::string_view> keys);

// Same JSON type and value; an integer never equals a number with a fraction or exponent.
bool json_equal(const json::Value& a, const json::Value& b);

// The value rules, on the member `key` of `object` (null when it is no object).
Result<std::string_view> require_text(const json::Value& object, std::string_view key);
Result<std::uint64_t> require_count(const json::Value& object, std::string_view key, std::uint64_t minimum);
Result<const json::Array*> require_list(const json::Value& object, std::string_view key, std::size_t minimum,
                                        std::size_t maximum);
Result<bool> require_flag(const json::Value& object, std::string_view key);
Result<void> require_result_word(const json::Value& object, std::string_view key);
Result<std::string> require_digest(const json::Value& object, std::string_view key);
Result<SemanticVersion> require_schema_version(const json::Value& document, std::initializer_list<std::uint64_t> majors);
Result<void> require_platform_and_architecture(const json::Value& document);
Result<std::string> require_catalog_id(std::initializer_list<std::string_view> parts);

// One entry of a manifest's `artifacts`: its Artifact, its lower-cased path
// added to `seen`.
Result<Artifact> check_release_artifact(const json::Value& entry, bool media_types, bool modes,
                                        std::unordered_set<std::string>& seen);
// The whole list, 1 to 4096 entries, in order.
Result<std::vector<Artifact>> validate_release_artifacts(const json::Value& manifest, bool modes, bool media_types);

Result<std::vector<Artifact>> validate_model_release(const json::Value& manifest, const json::Value& entry);
Result<std::vector<Artifact>> validate_engine_release(const json::Value& manifest, const json::Value& entry,
                                                      std::string_view platform);

Result<void> check_document_identity(const json::Value& document, const json::Value& release);
Result<void> check_request_profile(const json::Value& profile);
Result<std::vector<std::string_view>> require_unique_texts(const json::Value& object, std::string_view key, bool paths);
Result<void> validate_qualification_report(const json::Value& report, const json::Value& release);
// `kind` is "measurements" or "provenance".
Result<void> validate_evidence_document(const json::Value& document, std::string_view kind,
                                        const json::Value& release);

}  // namespace tavrin::server
