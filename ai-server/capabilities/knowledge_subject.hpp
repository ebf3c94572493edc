#pragma once
// Whether a capability document is about this model, and whether its bytes
// are exactly what the trusted publisher signed. Pure; no I/O.
#include <cstdint>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/catalog/keldo_settings.hpp"

namespace tavrin::server {

inline constexpr std::uint64_t capability_root_limit = 1'048'576;
inline constexpr std::uint64_t engine_manifest_limit = 262'144;

// {model, version, platform, architecture} of an installed model of the
// file distribution; INVALID_CAPABILITY_KNOWLEDGE (400) otherwise.
Result<json::Value> expected_knowledge_subject(const Offer& offer);

// The four compared members of a `subject`, each null when absent.
json::Value knowledge_subject_key(const json::Value& subject);

// Size, digest and signature of the exact bytes first; only then are they
// parsed (strictly, within `limit`).
Result<json::Value> verify_signed_reference(const KeldoSettings& keldo, std::string_view bytes,
                                            const json::Value& reference, std::uint64_t limit);

}  // namespace tavrin::server
