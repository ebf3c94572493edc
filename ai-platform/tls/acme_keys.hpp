#pragma once
// The keys and requests of ACME (OpenSSL 3): ECDSA P-256 keys, their
// PKCS#8 forms, their JWK and its RFC 7638 thumbprint, ES256 signatures as
// raw r||s, and the certificate signing request of an order.
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

class EcKey {
 public:
  // A new P-256 key; nothing when the generator fails.
  static std::optional<EcKey> generate();
  // A PKCS#8 DER key; nothing unless it is an EC key on P-256.
  static std::optional<EcKey> from_pkcs8_der(std::string_view der);

  std::string pkcs8_der() const;
  // One "PRIVATE KEY" block, base64 lines of 64 characters, CR LF line ends.
  std::string pkcs8_pem() const;
  // {"crv":"P-256","kty":"EC","x":…,"y":…}, members in this order (the
  // order RFC 7638 hashes).
  std::string jwk_json() const;
  // Unpadded base64url of the SHA-256 of the JWK.
  std::string thumbprint() const;
  // ES256 over `data`: 64 bytes, r then s; nothing when signing fails.
  std::optional<std::string> sign_es256(std::string_view data) const;
  // A DER PKCS#10 request with an empty subject and the one DNS name as its
  // subject alternative name, signed ECDSA with SHA-256; nothing when the
  // name is refused or signing fails.
  std::optional<std::string> csr_der(std::string_view dns_name) const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit EcKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// The renewal-information identifier of a DER certificate: its Authority Key
// Identifier's key id and its serial's DER content, each unpadded base64url,
// joined by "."; nothing when it does not parse or has no such key id.
std::optional<std::string> renewal_identifier(std::string_view certificate_der);

}  // namespace tavrin::platform
