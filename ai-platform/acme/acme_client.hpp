#pragma once
// The ACME protocol (RFC 8555) over libcurl: the directory, replay nonces,
// requests signed ES256 (JWS with the key embedded, or with the account URL
// as key id), POST-as-GET, and the order's resources read into records.
// Calls block: run them on the blocking pool. A request the authority
// refuses as badNonce is sent again with a fresh nonce, three attempts in all.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai-core/tls/acme_rules.hpp"
#include "ai-platform/http_client.hpp"
#include "ai-platform/tls/acme_keys.hpp"

namespace tavrin::platform {

// Why an ACME call failed, as the problem codes classify it. `problem` is set
// for kind `problem` only; nothing else of the authority's answer is kept.
struct AcmeFailure {
  enum class Kind { problem, account_key, connection, timeout, other };
  Kind kind = Kind::other;
  std::optional<acme::Problem> problem;
};

template <class T>
using AcmeResult = std::expected<T, AcmeFailure>;

inline std::unexpected<AcmeFailure> acme_failure(AcmeFailure::Kind kind) { return std::unexpected(AcmeFailure{kind, {}}); }

struct AcmeDirectory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
  std::optional<std::string> renewal_info;
};

struct AcmeReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;
};

struct AcmeAccount {
  std::string url;
  EcKey key;
  AcmeDirectory directory;
};

struct AcmeChallenge {
  std::string type;
  std::string url;
  std::string token;
  std::optional<acme::Problem> error;
};

struct AcmeAuthorization {
  std::string status;
  std::vector<AcmeChallenge> challenges;
};

struct AcmeOrder {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::optional<std::string> certificate;
  std::optional<acme::Problem> error;
  // The Retry-After of the answer, as read at `now` of the call.
  std::optional<std::uint64_t> retry_at;
};

// A suggested renewal window (Unix seconds) and the wait the answer's
// Retry-After named, in seconds from the call (0 once passed).
struct AcmeRenewalInfo {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t retry_after_seconds = 0;
};

// The directory document's resource URLs; nothing unless the three that
// every order needs are texts.
std::optional<AcmeDirectory> read_acme_directory(std::string_view json_text);
std::optional<AcmeOrder> read_acme_order(std::string_view json_text);
std::optional<AcmeAuthorization> read_acme_authorization(std::string_view json_text);

class AcmeClient {
 public:
  static constexpr std::chrono::seconds request_limit{30};
  static constexpr std::size_t body_limit = 1024 * 1024;

  // `ca_pem` empty: the platform's trust store. Kind connection when the
  // client library cannot be set up.
  static AcmeResult<std::shared_ptr<AcmeClient>> create(std::string ca_pem);

  AcmeResult<AcmeDirectory> fetch_directory(const std::string& url) const;

  // Registers a new key; the account URL comes from the Location header.
  AcmeResult<AcmeAccount> register_account(const std::string& directory_url, std::vector<std::string> contact) const;

  // A request signed with the account's key id; no payload is POST-as-GET.
  AcmeResult<AcmeReply> post(const AcmeAccount& account, const std::string& url,
                             std::optional<std::string> payload) const;

  AcmeResult<AcmeOrder> new_order(const AcmeAccount& account, std::string_view domain, std::uint64_t now) const;
  AcmeResult<AcmeOrder> fetch_order(const AcmeAccount& account, const std::string& url, std::uint64_t now) const;
  AcmeResult<AcmeAuthorization> fetch_authorization(const AcmeAccount& account, const std::string& url) const;
  AcmeResult<void> challenge_ready(const AcmeAccount& account, const std::string& url) const;
  AcmeResult<AcmeOrder> finalize(const AcmeAccount& account, const AcmeOrder& order, std::string_view csr_der,
                                 std::uint64_t now) const;
  // A plain GET of the directory's renewalInfo URL, "/" and the identifier.
  // Kind other without that URL, without a readable Retry-After (looked at
  // before the status) or without a readable window.
  AcmeResult<AcmeRenewalInfo> renewal_info(const AcmeAccount& account, const std::string& identifier,
                                           std::uint64_t now) const;
  // The PEM chain, as downloaded; kind other when it is empty or not UTF-8.
  AcmeResult<std::string> download_certificate(const AcmeAccount& account, const std::string& url) const;

 private:
  explicit AcmeClient(HttpClient http) : http_(std::move(http)) {}
  AcmeResult<AcmeReply> send(const std::string& method, const std::string& url, std::optional<std::string> body) const;
  AcmeResult<std::string> take_nonce(const std::string& new_nonce_url) const;
  void keep_nonce(const AcmeReply& reply) const;
  // `kid` empty: the key's JWK is embedded.
  AcmeResult<AcmeReply> signed_post(const EcKey& key, const std::string& kid, const AcmeDirectory& directory,
                                    const std::string& url, const std::optional<std::string>& payload) const;

  HttpClient http_;
  mutable std::mutex mutex_;
  mutable std::optional<std::string> nonce_;
};

}  // namespace tavrin::platform
