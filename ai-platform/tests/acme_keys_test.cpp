// ACME keys: PKCS#8 forms, the JWK thumbprint, ES256 signatures and the CSR
// of an order, checked with OpenSSL's own readers.
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/tls/acme_keys.hpp"

namespace tavrin::platform {
namespace {

TEST(AcmeKeys, Pkcs8FormsRoundTripAndTheyAreP256Only) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  auto again = EcKey::from_pkcs8_der(key->pkcs8_der());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->jwk_json(), key->jwk_json());
  EXPECT_NE(EcKey::generate()->jwk_json(), key->jwk_json());

  const std::string pem = key->pkcs8_pem();
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(pem.ends_with("\r\n-----END PRIVATE KEY-----\r\n"));
  std::size_t start = pem.find("\r\n") + 2;
  std::vector<std::size_t> lengths;
  while (!pem.substr(start).starts_with("-----END")) {
    const std::size_t end = pem.find("\r\n", start);
    lengths.push_back(end - start);
    EXPECT_EQ(pem.substr(start, end - start).find('\n'), std::string::npos);
    start = end + 2;
  }
  ASSERT_FALSE(lengths.empty());
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 64u);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* read = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  EXPECT_NE(read, nullptr);
  EVP_PKEY_free(read);
  BIO_free(bio);

  EVP_PKEY* other = EVP_EC_gen("P-384");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(other);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  EXPECT_FALSE(EcKey::from_pkcs8_der(std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(length))));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(other);
  EXPECT_FALSE(EcKey::from_pkcs8_der("not a key"));
  EXPECT_FALSE(EcKey::from_pkcs8_der(key->pkcs8_der() + "x"));
}

TEST(AcmeKeys, ThumbprintHashesTheCanonicalJwkAndSignaturesVerify) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  const std::string jwk = key->jwk_json();
  auto value = json::parse_value(jwk);
  ASSERT_TRUE(value);
  const auto& members = value->as_object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members.begin()->key(), "crv");
  EXPECT_EQ(base64url_decode_strict(std::string(members.at("x").as_string()))->size(), 32u);
  EXPECT_EQ(base64url_decode_strict(std::string(members.at("y").as_string()))->size(), 32u);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk.data()), jwk.size(), digest);
  EXPECT_EQ(key->thumbprint(), base64url(std::string(reinterpret_cast<char*>(digest), sizeof digest)));

  const std::string data = "protected.payload";
  auto raw = key->sign_es256(data);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 64u);
  ECDSA_SIG* signature = ECDSA_SIG_new();
  ECDSA_SIG_set0(signature, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature, &der);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key->get());
  EXPECT_EQ(EVP_DigestVerify(context, der, static_cast<std::size_t>(length),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  ECDSA_SIG_free(signature);
}

TEST(AcmeKeys, CsrHasAnEmptySubjectAndTheOneName) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  auto der = key->csr_der("shop.example.com");
  ASSERT_TRUE(der);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  X509_REQ* request = d2i_X509_REQ(nullptr, &cursor, static_cast<long>(der->size()));
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(request)), 0);
  EXPECT_EQ(X509_REQ_verify(request, key->get()), 1);
  EXPECT_EQ(X509_REQ_get_signature_nid(request), NID_ecdsa_with_SHA256);
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  ASSERT_EQ(sk_X509_EXTENSION_num(extensions), 1);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(sk_X509_EXTENSION_value(extensions, 0)));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  auto* name = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name)),
                        static_cast<std::size_t>(ASN1_STRING_length(name))),
            "shop.example.com");
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  X509_REQ_free(request);
  EXPECT_FALSE(key->csr_der(""));
}

}  // namespace
}  // namespace tavrin::platform
