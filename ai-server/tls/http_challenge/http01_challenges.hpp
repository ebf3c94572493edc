#pragma once
// The ACME HTTP-01 tokens an order has registered, answered on plain HTTP
// before the host and HTTPS rules. Empty at start and never stored.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"

namespace tavrin::server {

struct HttpRequest;
struct HttpResponse;

struct Http01Challenge {
  std::string identifier;  // the domain the token was issued for
  std::string key_authorization;
};

struct Http01Challenges {
  std::mutex mutex;
  std::map<std::string, Http01Challenge, std::less<>> tokens;

  void clear();
};

// One order's hold on the store; the store empties when it goes.
class Http01ChallengeGuard {
 public:
  explicit Http01ChallengeGuard(std::shared_ptr<Http01Challenges> store) : store_(std::move(store)) {}
  Http01ChallengeGuard(Http01ChallengeGuard&&) noexcept = default;
  Http01ChallengeGuard& operator=(Http01ChallengeGuard&&) noexcept = default;
  ~Http01ChallengeGuard() {
    if (store_) store_->clear();
  }
  Http01Challenges& store() const { return *store_; }

 private:
  std::shared_ptr<Http01Challenges> store_;
};

// Empties the store and hands it to one order.
Http01ChallengeGuard begin_http01_challenges(const std::shared_ptr<Http01Challenges>& store);
void end_http01_challenges(Http01ChallengeGuard guard);

// ACME_INVALID_HTTP_CHALLENGE (503): a token of 1 to 256 characters of
// letters, digits, "-" and "_", and a key authorization of at most 1,024
// bytes that begins with the token and ".".
Result<void> put_http01_token(Http01Challenges& store, std::string_view identifier, std::string_view token,
                              std::string_view key_authorization);

// The answer to a request for "/.well-known/acme-challenge/…", or nothing
// for any other path: 200 with the key authorization for a registered token
// asked for its own host over plain HTTP, else an empty 404.
std::optional<HttpResponse> serve_http01_challenge(Http01Challenges& store, const HttpRequest& request);

}  // namespace tavrin::server
