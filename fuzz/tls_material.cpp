// Certificate material as an administrator's files give it: the chain's PEM
// blocks, each certificate's validity, authority key id and serial, the
// chain check, and the key load with the building of a TLS context. The
// input is the chain, a NUL byte, then the key.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "ai-core/tls/pem_blocks.hpp"
#include "ai-platform/tls/certificate_chain.hpp"
#include "ai-platform/tls/server_context.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void examine_certificate(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
  if (certificate == nullptr) return;
  std::tm parts{};
  (void)ASN1_TIME_to_tm(X509_get0_notBefore(certificate), &parts);
  (void)ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &parts);
  (void)X509_get0_authority_key_id(certificate);
  if (BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr)) BN_free(serial);
  X509_free(certificate);
}

const tavrin::platform::RootStore& empty_roots() {
  static const tavrin::platform::RootStore roots = tavrin::platform::RootStore::from_pem({}).value();
  return roots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view chain = input.substr(0, split);
  const std::string_view key = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const auto blocks = tavrin::read_pem_blocks(chain);
  const auto certificates = tavrin::read_pem_certificates(chain);
  if (blocks.has_value() != certificates.has_value()) fail("the two readers disagree on the text");
  if (certificates)
    for (const auto& der : *certificates) examine_certificate(der);

  const auto verified = tavrin::platform::verify_certificate_chain(chain, "d.example.test", empty_roots(), 1'700'000'000);
  // Nothing chains to an empty set of roots.
  if (verified) fail("a chain was trusted without roots");
  (void)tavrin::platform::build_server_context(chain, key);
  return 0;
}
