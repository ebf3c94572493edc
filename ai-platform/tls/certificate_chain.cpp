/*
 * Checks a server's certificate chain with OpenSSL against a set of root certificates. A RootStore
 * holds its X509_STORE either directly, when built by from_pem, or in deferred state that store()
 * fills on first use and that copies of the RootStore share. verify_certificate_chain splits the
 * PEM text into DER blocks, parses them, gives OpenSSL the first as the leaf and the rest as
 * intermediates, and returns the leaf's validity period once the check has passed.
 */
#include "ai-platform/tls/certificate_chain.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "ai-core/tls/pem_blocks.hpp"
#include "ai-core/tls/tls_rules.hpp"

namespace tavrin::platform {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

X509Ptr parse_der(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves `bytes` past what it consumed, which is what lets the next check compare it
  // with the end of the input.
  X509* parsed = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
  // Trailing bytes after the certificate are refused.
  if (parsed && bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(parsed);
    parsed = nullptr;
  }
  return X509Ptr(parsed, &X509_free);
}

std::uint64_t unix_seconds_of(const ASN1_TIME* time) {
  std::tm parts{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return 0;
  // The fields are in UTC, so timegm is needed; mktime would shift them by the local time zone.
  const std::int64_t seconds = ::timegm(&parts);
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

struct RootStore::Deferred {
  std::once_flag once;
  std::function<Result<RootStore>()> read;
  std::shared_ptr<x509_store_st> store;
};

RootStore RootStore::on_first_use(std::function<Result<RootStore>()> read) {
  RootStore roots;
  roots.deferred_ = std::make_shared<Deferred>();
  roots.deferred_->read = std::move(read);
  return roots;
}

// Callers that arrive during the first read block in call_once until it ends, then get the same
// store. The pointer is borrowed: it stays valid only while some copy of this RootStore lives.
x509_store_st* RootStore::store() const {
  if (!deferred_) return store_.get();
  std::call_once(deferred_->once, [&deferred = *deferred_] {
    auto read = deferred.read();
    // Only the store_ of the result is taken, so `read` must return roots built directly, not
    // another deferred RootStore.
    if (read) deferred.store = read->store_;
    deferred.read = nullptr;
  });
  return deferred_->store.get();
}

Result<RootStore> RootStore::from_pem(std::initializer_list<std::string_view> bundles) {
  RootStore roots;
  roots.store_ = std::shared_ptr<X509_STORE>(X509_STORE_new(), &X509_STORE_free);
  if (!roots.store_) return fail(400, "INVALID_CERTIFICATE");
  for (std::string_view bundle : bundles) {
    auto certificates = read_pem_certificates(bundle);
    if (!certificates) return fail(400, "INVALID_CERTIFICATE");
    for (const auto& der : *certificates) {
      auto certificate = parse_der(der);
      // The store takes its own reference, so `certificate` may free its own at the end of each
      // round.
      if (!certificate || X509_STORE_add_cert(roots.store_.get(), certificate.get()) != 1)
        return fail(400, "INVALID_CERTIFICATE");
    }
  }
  return roots;
}

Result<CertificateValidity> verify_certificate_chain(std::string_view chain_pem, std::string_view domain,
                                                     const RootStore& roots, std::uint64_t now) {
  auto blocks = read_pem_certificates(chain_pem);
  if (!blocks || blocks->empty()) return fail(400, "INVALID_CERTIFICATE");
  // For deferred roots this call runs the read, so it comes after the check that the text holds a
  // certificate at all.
  if (roots.store() == nullptr) return fail(400, "INVALID_CERTIFICATE");
  if (!is_valid_domain_name(domain)) return fail(400, "INVALID_DOMAIN");

  std::vector<X509Ptr> parsed;
  for (const auto& der : *blocks) parsed.push_back(parse_der(der));
  // A chain whose certificates do not parse fails verification: not trusted.
  bool all_parsed = true;
  for (const auto& certificate : parsed) all_parsed = all_parsed && certificate != nullptr;

  if (all_parsed) {
    // The stack borrows the certificates that `parsed` owns.
    auto free_stack = [](STACK_OF(X509)* stack) { sk_X509_free(stack); };
    std::unique_ptr<STACK_OF(X509), decltype(free_stack)> intermediates(sk_X509_new_null(), free_stack);
    // Declared after `parsed` and `intermediates`, so it is destroyed before the certificates and
    // the stack it points to.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                             &X509_STORE_CTX_free);
    if (!intermediates || !context) return fail(400, "INVALID_CERTIFICATE");
    for (std::size_t i = 1; i < parsed.size(); ++i) sk_X509_push(intermediates.get(), parsed[i].get());
    if (X509_STORE_CTX_init(context.get(), roots.store(), parsed.front().get(), intermediates.get()) != 1)
      return fail(400, "INVALID_CERTIFICATE");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // "*.example.com" can still match a host, while a pattern such as "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, domain.data(), domain.size());
    // Validity is judged at the caller's `now`; without this OpenSSL would use the system clock.
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
    if (X509_verify_cert(context.get()) != 1) return fail(400, "CERTIFICATE_NOT_PUBLICLY_TRUSTED");
  } else {
    return fail(400, "CERTIFICATE_NOT_PUBLICLY_TRUSTED");
  }
  const X509* leaf = parsed.front().get();
  return CertificateValidity{unix_seconds_of(X509_get0_notBefore(leaf)), unix_seconds_of(X509_get0_notAfter(leaf))};
}

}  // namespace tavrin::platform
