/*
 * Checks the two steps that decide whether a manifest was signed by the configured key. First
 * trusted_keldo_key turns the PEM text of the settings into a key; then verify_manifest_signature
 * applies that key to the exact manifest bytes, the reference from the list and the signature
 * document. Keys are generated for each test, and the expected error codes show which side of the
 * check refused.
 */
#include "ai-server/catalog/keldo_signatures.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "ai-core/tokens.hpp"
#include "test-support/catalog_fixtures.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;

// Takes ownership of key and frees it, so a freshly generated key can be passed straight in. The
// text is copied before BIO_free because data points into the BIO's own buffer.
std::string public_pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

std::string pem_of_der(std::string_view der) {
  return "-----BEGIN PUBLIC KEY-----\n" + base64_encode(der) + "\n-----END PUBLIC KEY-----\n";
}

KeldoSettings settings_with(std::string pem) { return KeldoSettings{"h", "c", "ai-pack-0123456789abcdef", std::move(pem), ""}; }

TEST(KeldoSignatures, TrustedKeyIsAnEd25519KeyWithoutParameters) {
  test_support::SigningKey signer;
  auto key = trusted_keldo_key(settings_with("text before\n" + signer.public_pem()));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_id, "ai-pack-0123456789abcdef");

  const ApiError invalid{"INVALID_KELDO_PUBLIC_KEY", 503};
  // The explicit lengths matter: these literals contain zero bytes, and a std::string made without
  // a length would end at the first one.
  std::string with_parameters = std::string("\x30\x2c\x30\x07\x06\x03\x2b\x65\x70\x05\x00\x03\x21\x00", 14) +
                                std::string(32, '\x11');
  std::string trailing = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + std::string(33, '\x11');
  for (const std::string& pem :
       {std::string(), std::string("-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n"),
        public_pem_of(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), pem_of_der(with_parameters),
        pem_of_der(trailing)}) {
    auto refused = trusted_keldo_key(settings_with(pem));
    ASSERT_FALSE(refused) << pem;
    EXPECT_EQ(refused.error(), invalid);
  }
}

TEST(KeldoSignatures, SignatureChecksInOrder) {
  test_support::SigningKey signer;
  auto key = trusted_keldo_key(settings_with(signer.public_pem()));
  ASSERT_TRUE(key);
  const std::string bytes = "{\"manifest\":1}";
  const json::Object reference{{"signatureAlgorithm", "ed25519"}, {"keyId", signer.key_id()}};
  const json::Object document{{"algorithm", "ed25519"}, {"keyId", signer.key_id()}, {"value", signer.sign_base64(bytes)}};
  EXPECT_TRUE(verify_manifest_signature(*key, bytes, reference, document));

  auto code_of = [&](std::string_view signed_bytes, json::Object ref, json::Object doc) {
    auto verdict = verify_manifest_signature(*key, signed_bytes, ref, doc);
    return verdict ? std::string("OK") : verdict.error().code;
  };
  // Takes the object by value, so each check starts again from the valid original.
  auto changed = [](json::Object object, const char* key, json::Value value) {
    object[key] = std::move(value);
    return object;
  };
  std::string unpadded(document.at("value").as_string());
  // An Ed25519 signature has 64 bytes, which base64 writes as 88 characters ending in "==".
  // Cutting to 86 removes just the padding, and that is refused.
  unpadded.resize(86);
  EXPECT_EQ(code_of(bytes + "\n", reference, document), "MANIFEST_SIGNATURE_INVALID");
  EXPECT_EQ(code_of(bytes, changed(reference, "signatureAlgorithm", "Ed25519"), document),
            "MANIFEST_SIGNATURE_ALGORITHM_UNSUPPORTED");
  // A foreign or null key id in the reference means an untrusted key, while a foreign one in the
  // signature document makes the signature invalid.
  EXPECT_EQ(code_of(bytes, changed(reference, "keyId", "ai-pack-fedcba9876543210"), document),
            "MANIFEST_SIGNING_KEY_UNTRUSTED");
  EXPECT_EQ(code_of(bytes, changed(reference, "keyId", nullptr), document), "MANIFEST_SIGNING_KEY_UNTRUSTED");
  EXPECT_EQ(code_of(bytes, reference, changed(document, "keyId", "ai-pack-fedcba9876543210")),
            "MANIFEST_SIGNATURE_INVALID");
  EXPECT_EQ(code_of(bytes, reference, changed(document, "value", json::Value(unpadded))), "MANIFEST_SIGNATURE_INVALID");
  EXPECT_EQ(code_of(bytes, reference, changed(document, "value", json::Value(test_support::SigningKey().sign_base64(bytes)))),
            "MANIFEST_SIGNATURE_INVALID");
  EXPECT_EQ(code_of(bytes, reference, changed(document, "algorithm", nullptr)), "MANIFEST_SIGNATURE_INVALID");
}

}  // namespace
