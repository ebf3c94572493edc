#include "ai-platform/tls/acme_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "ai-core/tokens.hpp"

namespace tavrin::platform {

namespace {

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

std::string_view bytes_of(const unsigned char* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The public point's coordinates, 32 bytes each.
std::optional<std::pair<std::string, std::string>> coordinates(EVP_PKEY* key) {
  unsigned char point[65];
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length) != 1 ||
      length != 65 || point[0] != 0x04)
    return std::nullopt;
  return std::pair{std::string(bytes_of(point + 1, 32)), std::string(bytes_of(point + 33, 32))};
}

void free_extensions(STACK_OF(X509_EXTENSION) * extensions) {
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t length = 0;
  return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
         std::string_view(group, length) == "prime256v1";
}

}  // namespace

std::optional<EcKey> EcKey::generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return std::nullopt;
  return EcKey(key);
}

std::optional<EcKey> EcKey::from_pkcs8_der(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
  if (!info || cursor != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return std::nullopt;
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) return std::nullopt;
  EcKey result(key);
  if (!is_p256(key) || !coordinates(key)) return std::nullopt;
  return result;
}

std::string EcKey::pkcs8_der() const {
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) return {};
  unsigned char* out = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  if (length <= 0) return {};
  std::string der(bytes_of(out, static_cast<std::size_t>(length)));
  OPENSSL_clear_free(out, static_cast<std::size_t>(length));
  return der;
}

std::string EcKey::pkcs8_pem() const {
  std::string der = pkcs8_der();
  const std::string body = base64_encode(der);
  OPENSSL_cleanse(der.data(), der.size());
  std::string pem = "-----BEGIN PRIVATE KEY-----\r\n";
  for (std::size_t at = 0; at < body.size(); at += 64) {
    pem.append(body, at, 64);
    pem += "\r\n";
  }
  pem += "-----END PRIVATE KEY-----\r\n";
  return pem;
}

std::string EcKey::jwk_json() const {
  auto point = coordinates(key_.get());
  if (!point) return {};
  return R"({"crv":"P-256","kty":"EC","x":")" + base64url(point->first) + R"(","y":")" + base64url(point->second) +
         R"("})";
}

std::string EcKey::thumbprint() const {
  const std::string jwk = jwk_json();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk.data()), jwk.size(), digest);
  return base64url(bytes_of(digest, sizeof digest));
}

std::optional<std::string> EcKey::sign_es256(std::string_view data) const {
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) return std::nullopt;
  std::size_t length = 0;
  const auto* input = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(context.get(), nullptr, &length, input, data.size()) != 1) return std::nullopt;
  std::string der(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(context.get(), out, &length, input, data.size()) != 1) return std::nullopt;
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  Owned<ECDSA_SIG, ECDSA_SIG_free> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length)));
  if (!signature) return std::nullopt;
  unsigned char raw[64];
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw + 32, 32) != 32)
    return std::nullopt;
  return std::string(bytes_of(raw, sizeof raw));
}

std::optional<std::string> EcKey::csr_der(std::string_view dns_name) const {
  if (dns_name.empty() || dns_name.find('\0') != std::string_view::npos) return std::nullopt;
  Owned<X509_REQ, X509_REQ_free> request(X509_REQ_new());
  if (!request || X509_REQ_set_version(request.get(), 0) != 1 || X509_REQ_set_pubkey(request.get(), key_.get()) != 1)
    return std::nullopt;
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* text = ASN1_IA5STRING_new();
  if (!names || name == nullptr || text == nullptr ||
      ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(text);
    return std::nullopt;
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, text);
  sk_GENERAL_NAME_push(names.get(), name);
  Owned<STACK_OF(X509_EXTENSION), free_extensions> extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  if (!extensions || san == nullptr) {
    X509_EXTENSION_free(san);
    return std::nullopt;
  }
  sk_X509_EXTENSION_push(extensions.get(), san);
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1) return std::nullopt;
  if (X509_REQ_sign(request.get(), key_.get(), EVP_sha256()) <= 0) return std::nullopt;
  unsigned char* out = nullptr;
  const int length = i2d_X509_REQ(request.get(), &out);
  if (length <= 0) return std::nullopt;
  std::string der(bytes_of(out, static_cast<std::size_t>(length)));
  OPENSSL_free(out);
  return der;
}

std::optional<std::string> renewal_identifier(std::string_view certificate_der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(certificate_der.data());
  Owned<X509, X509_free> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())));
  if (!certificate) return std::nullopt;
  const ASN1_OCTET_STRING* key_id = X509_get0_authority_key_id(certificate.get());
  if (key_id == nullptr || ASN1_STRING_length(key_id) <= 0) return std::nullopt;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate.get());
  unsigned char* der = nullptr;
  const int length = i2d_ASN1_INTEGER(serial, &der);
  if (length < 2) {
    OPENSSL_free(der);
    return std::nullopt;
  }
  // The content of the INTEGER, without its tag and length octets.
  std::size_t header = 2;
  if (der[1] & 0x80) header += der[1] & 0x7F;
  std::string content(bytes_of(der + header, static_cast<std::size_t>(length) - header));
  OPENSSL_free(der);
  return base64url(bytes_of(ASN1_STRING_get0_data(key_id), static_cast<std::size_t>(ASN1_STRING_length(key_id)))) +
         "." + base64url(content);
}

}  // namespace tavrin::platform
