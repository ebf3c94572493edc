#pragma once
// The check of a server's own certificate chain against a fixed set of
// roots: the leaf for a DNS name, at a given time, for TLS server use, with
// the rest of the chain as intermediates.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "ai-core/api_error.hpp"

struct x509_store_st;

namespace tavrin::platform {

// Roots read once from PEM texts; shared and never changed.
class RootStore {
 public:
  // Every CERTIFICATE of the texts; INVALID_CERTIFICATE when one does not parse.
  static Result<RootStore> from_pem(std::initializer_list<std::string_view> bundles);
  // Roots that `read` makes on the first call of store(), from any thread,
  // and never again: a bundle of public roots costs a start tens of
  // milliseconds that only a certificate check needs. A failed read leaves
  // no store, and nothing is trusted.
  static RootStore on_first_use(std::function<Result<RootStore>()> read);
  // Null when there are no roots.
  x509_store_st* store() const;

 private:
  struct Deferred;
  std::shared_ptr<x509_store_st> store_;
  std::shared_ptr<Deferred> deferred_;
};

struct CertificateValidity {
  std::uint64_t not_before = 0;  // Unix seconds, raised to 0 when earlier
  std::uint64_t not_after = 0;
};

// All 400: INVALID_CERTIFICATE (no certificate, malformed PEM, leaf not
// parsable), INVALID_DOMAIN (not a DNS name), CERTIFICATE_NOT_PUBLICLY_TRUSTED
// (issuer, time, name, signature or key usage).
Result<CertificateValidity> verify_certificate_chain(std::string_view chain_pem, std::string_view domain,
                                                     const RootStore& roots, std::uint64_t now);

}  // namespace tavrin::platform
