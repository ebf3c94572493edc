#pragma once
// The trust in a release manifest: its exact bytes carry an Ed25519
// signature by the one key the program was built with.
#include <array>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/catalog/keldo_settings.hpp"

namespace tavrin::server {

struct TrustedKey {
  std::string key_id;
  std::array<unsigned char, 32> key{};
};

// MANIFEST_SIGNATURE_INVALID (400): a manifest whose signature fails.
ApiError manifest_signature_invalid();

// INVALID_KELDO_PUBLIC_KEY (503) unless the PEM setting holds an Ed25519
// SubjectPublicKeyInfo without parameters.
Result<TrustedKey> trusted_keldo_key(const KeldoSettings& settings);

// The reference's `signatureAlgorithm` ("ed25519") and `keyId` (the trusted id).
Result<void> check_signature_reference(const TrustedKey& key, const json::Value& reference);

// The reference check, then the document {algorithm, keyId, value} and the
// signature over the bytes exactly as received.
Result<void> verify_manifest_signature(const TrustedKey& key, std::string_view signed_bytes,
                                       const json::Value& reference, const json::Value& document);

}  // namespace tavrin::server
