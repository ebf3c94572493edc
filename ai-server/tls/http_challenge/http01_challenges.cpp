/*
 * Keeps the tokens of the current order in memory and answers the authority's requests for them.
 * An order takes a guard, registers tokens through it, and the guard's end empties the store.
 * Requests may arrive while the order is still adding or clearing tokens, so the map is touched
 * only under the store's mutex.
 */
#include "ai-server/tls/http_challenge/http01_challenges.hpp"

#include "ai-core/unicode.hpp"
#include "ai-core/web_address.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

namespace {

constexpr std::string_view challenge_prefix = "/.well-known/acme-challenge/";

bool is_token_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

HttpResponse empty_not_found() {
  HttpResponse response;
  response.status = 404;
  return response;
}

}  // namespace

void Http01Challenges::clear() {
  std::lock_guard lock(mutex);
  tokens.clear();
}

Http01ChallengeGuard begin_http01_challenges(const std::shared_ptr<Http01Challenges>& store) {
  store->clear();
  return Http01ChallengeGuard(store);
}

// Taking the guard by value is the whole effect: it is destroyed with the call, and its destructor
// clears the store.
void end_http01_challenges(Http01ChallengeGuard guard) { (void)guard; }

Result<void> put_http01_token(Http01Challenges& store, std::string_view identifier, std::string_view token,
                              std::string_view key_authorization) {
  bool valid = !token.empty() && token.size() <= 256;
  for (char c : token) valid = valid && is_token_character(c);
  // The size comparison guards the index after it. Token "abc" accepts "abc.xyz", whose character
  // 3 is the dot, but not "abc" or "abcd.xyz".
  valid = valid && key_authorization.size() <= 1024 && key_authorization.size() > token.size() &&
          key_authorization.starts_with(token) && key_authorization[token.size()] == '.';
  if (!valid) return fail(503, "ACME_INVALID_HTTP_CHALLENGE");
  std::lock_guard lock(store.mutex);
  // Registering a token again replaces its earlier entry.
  store.tokens.insert_or_assign(std::string(token),
                                Http01Challenge{std::string(identifier), std::string(key_authorization)});
  return {};
}

std::optional<HttpResponse> serve_http01_challenge(Http01Challenges& store, const HttpRequest& request) {
  const std::string_view path = request.path();
  if (!path.starts_with(challenge_prefix)) return std::nullopt;
  const std::string_view token = path.substr(challenge_prefix.size());
  const bool has_query = request.target.find('?') != std::string::npos;
  if (request.secure || (request.method != "GET" && request.method != "HEAD") || has_query) return empty_not_found();
  const auto host = request.header("host");
  if (!host || !is_visible_text(*host)) return empty_not_found();
  const auto url = parse_web_address("http://" + std::string(*host));
  if (!url || !url->host) return empty_not_found();
  const bool bare = url->username.empty() && url->password.empty() && url->path_is_root() && !url->query &&
                    !url->fragment;
  std::string key_authorization;
  {
    std::lock_guard lock(store.mutex);
    const auto found = store.tokens.find(token);
    if (found == store.tokens.end() || !bare || found->second.identifier != *url->host) return empty_not_found();
    // Copied under the lock, since the order may clear the map once it is released.
    key_authorization = found->second.key_authorization;
  }
  HttpResponse response;
  response.status = 200;
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.set_header("cache-control", "no-store");
  response.set_header("x-content-type-options", "nosniff");
  // HEAD gets the same status and headers without the body.
  if (request.method == "GET") response.body = std::move(key_authorization);
  return response;
}

}  // namespace tavrin::server
