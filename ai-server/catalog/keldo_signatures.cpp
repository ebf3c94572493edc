/*
 * Turns the built-in PEM setting into a raw 32-byte Ed25519 key and checks manifest signatures
 * with it. trusted_keldo_key builds the TrustedKey that the two checks below take as their first
 * argument, so it has to succeed before either can run. verify_manifest_signature then goes from
 * the cheap comparisons of names and lengths to the cryptographic check, and stops at the first
 * failure. No state is kept between calls.
 */
#include "ai-server/catalog/keldo_signatures.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "ai-core/tokens.hpp"

namespace tavrin::server {

namespace {

// The DER of an Ed25519 SubjectPublicKeyInfo is one fixed prefix and the key:
// SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING (no unused bits) }.
constexpr unsigned char ed25519_spki_prefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                                 0x65, 0x70, 0x03, 0x21, 0x00};

ApiError invalid_key() { return api_error_unavailable("INVALID_KELDO_PUBLIC_KEY"); }

// The base64 between the first PUBLIC KEY armour lines, without line breaks.
std::optional<std::string> first_public_key_block(std::string_view pem) {
  // The end marker is searched for only after the begin marker, so the length taken from the two
  // positions cannot wrap below zero. Text ahead of the first block is passed over.
  constexpr std::string_view begin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view end = "-----END PUBLIC KEY-----";
  const auto start = pem.find(begin);
  if (start == std::string_view::npos) return std::nullopt;
  const auto stop = pem.find(end, start + begin.size());
  if (stop == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : pem.substr(start + begin.size(), stop - start - begin.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
  return body;
}

using json::is_text;

using json::member_or_null;

bool ed25519_verify(const std::array<unsigned char, 32>& key, std::string_view signature, std::string_view bytes) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL wants a null digest here and the whole message in one
  // EVP_DigestVerify call.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only an
  // exact 1 counts as verified.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
}

}  // namespace

ApiError manifest_signature_invalid() { return api_error_bad_request("MANIFEST_SIGNATURE_INVALID"); }

Result<TrustedKey> trusted_keldo_key(const KeldoSettings& settings) {
  auto block = first_public_key_block(settings.public_key_pem);
  if (!block) return std::unexpected(invalid_key());
  auto der = base64_decode_strict(*block);
  // The size must be 12 + 32 = 44 bytes; testing it first keeps the memcmp here and the memcpy
  // below inside the buffer.
  if (!der || der->size() != sizeof ed25519_spki_prefix + 32 ||
      std::memcmp(der->data(), ed25519_spki_prefix, sizeof ed25519_spki_prefix) != 0)
    return std::unexpected(invalid_key());
  TrustedKey key{settings.key_id, {}};
  std::memcpy(key.key.data(), der->data() + sizeof ed25519_spki_prefix, 32);
  return key;
}

Result<void> check_signature_reference(const TrustedKey& key, const json::Value& reference) {
  if (!is_text(member_or_null(reference, "signatureAlgorithm"), "ed25519"))
    return std::unexpected(api_error_bad_request("MANIFEST_SIGNATURE_ALGORITHM_UNSUPPORTED"));
  if (!is_text(member_or_null(reference, "keyId"), key.key_id))
    return std::unexpected(api_error_bad_request("MANIFEST_SIGNING_KEY_UNTRUSTED"));
  return {};
}

Result<void> verify_manifest_signature(const TrustedKey& key, std::string_view signed_bytes,
                                       const json::Value& reference, const json::Value& document) {
  // Runs first so that a wrong algorithm or key id in the reference keeps its own error code;
  // every later failure gives the general one.
  if (auto checked = check_signature_reference(key, reference); !checked) return checked;
  if (!is_text(member_or_null(document, "algorithm"), "ed25519") ||
      !is_text(member_or_null(document, "keyId"), key.key_id))
    return std::unexpected(manifest_signature_invalid());
  const auto& value = member_or_null(document, "value");
  // 64 bytes encode to 22 groups of four characters, 88 with padding. But 88 characters can also
  // hold 65 or 66 bytes, so the decoded size is checked again below.
  if (!value.is_string() || value.as_string().size() != 88) return std::unexpected(manifest_signature_invalid());
  auto signature = base64_decode_strict(value.as_string());
  if (!signature || signature->size() != 64) return std::unexpected(manifest_signature_invalid());
  if (!ed25519_verify(key.key, *signature, signed_bytes)) return std::unexpected(manifest_signature_invalid());
  return {};
}

}  // namespace tavrin::server
