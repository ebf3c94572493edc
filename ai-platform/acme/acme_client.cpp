/*
 * Runs the client side of the ACME protocol, from opening an account to downloading a certificate.
 * Account requests are signed with the account key in signed_post and leave through send, where
 * the HTTP calls are made. Replies may carry a nonce, which send stores under the mutex and
 * take_nonce hands out once, for the next signature. register_account comes first, since the later
 * calls need its key, account URL and directory. A refusal by the server becomes a problem, a
 * transport failure a connection error, and an unusable answer "other".
 */
#include "ai-platform/acme/acme_client.hpp"

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::platform {

namespace {

using Kind = AcmeFailure::Kind;

// The one refusal that signed_post answers with another attempt.
constexpr std::string_view bad_nonce = "urn:ietf:params:acme:error:badNonce";
// Counts the first try too, so a request is sent at most three times.
constexpr int nonce_attempts = 3;

// Malformed text and valid JSON that is not an object, such as "[]", both give nothing, so callers
// cannot tell them apart.
std::optional<json::Object> object_of(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

// The member is written back to text because parse_problem reads text. An absent or non-object
// "error" gives nothing and does not spoil the object around it.
std::optional<acme::Problem> problem_member(const json::Object& object) {
  const auto* value = object.if_contains("error");
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return acme::parse_problem(json::write_compact(*value));
}

// An error answer as its problem; a body that does not read keeps the status.
AcmeFailure refusal(const AcmeReply& reply) {
  auto problem = acme::parse_problem(reply.body);
  if (!problem) problem = acme::Problem{};
  // A status named in the body wins over the HTTP one. With an unreadable body and a 503 reply,
  // the result is an otherwise empty problem with status 503.
  if (!problem->status) problem->status = static_cast<std::uint16_t>(reply.status);
  return AcmeFailure{Kind::problem, std::move(problem)};
}

bool is_bad_nonce(const AcmeFailure& failure) {
  return failure.kind == Kind::problem && failure.problem && failure.problem->type == bad_nonce;
}

// The URL comes from the caller, as it is not read from the body. The time now is handed to the
// Retry-After parser because that header may hold a delay instead of a date.
AcmeResult<AcmeOrder> order_of(const AcmeReply& reply, std::string url, std::uint64_t now) {
  auto order = read_acme_order(reply.body);
  if (!order) return acme_failure(Kind::other);
  order->url = std::move(url);
  if (auto retry = reply.header("Retry-After")) order->retry_at = acme::parse_retry_after(*retry, now);
  return std::move(*order);
}

}  // namespace

// HTTP header names ignore case, and the first match wins. The view points into this reply, so
// callers copy the text before the reply goes away.
std::optional<std::string_view> AcmeReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

// The three endpoints needed to sign and order are required, and one missing rejects the whole
// directory. The renewal endpoint is optional; without it renewal_info fails before sending
// anything.
std::optional<AcmeDirectory> read_acme_directory(std::string_view json_text) {
  auto object = object_of(json_text);
  if (!object) return std::nullopt;
  AcmeDirectory directory;
  auto new_nonce = json::text_member(*object, "newNonce");
  auto new_account = json::text_member(*object, "newAccount");
  auto new_order = json::text_member(*object, "newOrder");
  if (!new_nonce || !new_account || !new_order) return std::nullopt;
  directory.new_nonce = *new_nonce;
  directory.new_account = *new_account;
  directory.new_order = *new_order;
  directory.renewal_info = json::text_member(*object, "renewalInfo");
  return directory;
}

// Only the status is required. A missing finalize address becomes an empty text, and
// authorizations that are not strings are skipped.
std::optional<AcmeOrder> read_acme_order(std::string_view json_text) {
  auto object = object_of(json_text);
  if (!object) return std::nullopt;
  AcmeOrder order;
  auto status = json::text_member(*object, "status");
  if (!status) return std::nullopt;
  order.status = *status;
  if (const auto* list = object->if_contains("authorizations"); list && list->is_array())
    for (const auto& entry : list->as_array())
      if (entry.is_string()) order.authorizations.emplace_back(entry.as_string());
  order.finalize = json::text_member(*object, "finalize").value_or("");
  order.certificate = json::text_member(*object, "certificate");
  order.error = problem_member(*object);
  return order;
}

std::optional<AcmeAuthorization> read_acme_authorization(std::string_view json_text) {
  auto object = object_of(json_text);
  if (!object) return std::nullopt;
  AcmeAuthorization authorization;
  auto status = json::text_member(*object, "status");
  if (!status) return std::nullopt;
  authorization.status = *status;
  if (const auto* list = object->if_contains("challenges"); list && list->is_array())
    for (const auto& entry : list->as_array()) {
      if (!entry.is_object()) continue;
      const auto& challenge = entry.as_object();
      // A challenge lacking a text member is kept with that member empty, so callers must expect
      // empty types, URLs and tokens.
      authorization.challenges.push_back(AcmeChallenge{std::string(json::text_member(challenge, "type").value_or("")),
                                                       std::string(json::text_member(challenge, "url").value_or("")),
                                                       std::string(json::text_member(challenge, "token").value_or("")),
                                                       problem_member(challenge)});
    }
  return authorization;
}

AcmeResult<std::shared_ptr<AcmeClient>> AcmeClient::create(std::string ca_pem) {
  HttpClientOptions options;
  options.ca_pem = std::move(ca_pem);
  auto http = HttpClient::create(std::move(options));
  if (!http) return acme_failure(Kind::connection);
  return std::shared_ptr<AcmeClient>(new AcmeClient(std::move(*http)));
}

// Any HTTP status counts as success here, so callers check for 400 and above themselves. A body,
// present only on signed requests, brings the JOSE content type that ACME demands for them.
AcmeResult<AcmeReply> AcmeClient::send(const std::string& method, const std::string& url,
                                       std::optional<std::string> body) const {
  HttpClientRequest request;
  request.method = method;
  request.url = url;
  request.timeout = request_limit;
  request.max_body_bytes = body_limit;
  if (body) {
    request.headers.emplace_back("Content-Type", "application/jose+json");
    request.body = std::move(body);
  }
  auto reply = http_.send(request);
  // Every transport failure is the exchange's: resolve, connect, TLS, send,
  // receive, the body and the time limit alike.
  if (!reply) return acme_failure(Kind::connection);
  AcmeReply result{reply->status, std::move(reply->headers), std::move(reply->body)};
  // Done before anyone looks at the status, because error replies bring nonces too; the retry
  // after a rejected nonce feeds on this.
  keep_nonce(result);
  return result;
}

// Holds one nonce at a time, the newest replacing the one before. A reply without the header
// leaves the stored nonce alone.
void AcmeClient::keep_nonce(const AcmeReply& reply) const {
  auto nonce = reply.header("Replay-Nonce");
  if (!nonce || nonce->empty()) return;
  std::lock_guard lock(mutex_);
  nonce_ = std::string(*nonce);
}

AcmeResult<std::string> AcmeClient::take_nonce(const std::string& new_nonce_url) const {
  {
    // The inner block ends the lock before send, which takes the same mutex in keep_nonce.
    // Exchanging with nullopt empties the store, so no two requests sign with the same nonce.
    std::lock_guard lock(mutex_);
    if (nonce_) return std::exchange(nonce_, std::nullopt).value();
  }
  auto reply = send("HEAD", new_nonce_url, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status >= 400) return std::unexpected(refusal(*reply));
  std::lock_guard lock(mutex_);
  // Empty when the reply brought no nonce, or when another thread took it between send and this
  // lock.
  if (!nonce_) return acme_failure(Kind::other);
  return std::exchange(nonce_, std::nullopt).value();
}

AcmeResult<AcmeDirectory> AcmeClient::fetch_directory(const std::string& url) const {
  auto reply = send("GET", url, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status >= 400) return std::unexpected(refusal(*reply));
  auto directory = read_acme_directory(reply->body);
  if (!directory) return acme_failure(Kind::other);
  return std::move(*directory);
}

// An empty kid embeds the public key in the header, as needed while no account URL exists;
// otherwise the kid names the account. A payload of nullopt is ACME's signed read and differs from
// "{}", which is a real payload.
AcmeResult<AcmeReply> AcmeClient::signed_post(const EcKey& key, const std::string& kid,
                                              const AcmeDirectory& directory, const std::string& url,
                                              const std::optional<std::string>& payload) const {
  AcmeFailure last{Kind::other, {}};
  for (int attempt = 0; attempt < nonce_attempts; ++attempt) {
    // Taken anew for each attempt. The nonce lies inside the signed header, so header and
    // signature have to be rebuilt with it.
    auto nonce = take_nonce(directory.new_nonce);
    if (!nonce) return std::unexpected(nonce.error());
    std::string header = R"({"alg":"ES256",)";
    if (kid.empty()) {
      header += R"("jwk":)" + key.jwk_json();
    } else {
      header += R"("kid":)";
      json::append_string(header, kid);
    }
    header += R"(,"nonce":)";
    json::append_string(header, *nonce);
    header += R"(,"url":)";
    json::append_string(header, url);
    header += "}";
    const std::string protected_part = base64url(header);
    // An absent payload stays an empty string, while "{}" becomes "e30".
    const std::string payload_part = payload ? base64url(*payload) : std::string();
    // The signature covers exactly these two encoded parts joined by a dot. The body below must
    // carry the same strings, or the server's check fails.
    auto signature = key.sign_es256(protected_part + "." + payload_part);
    if (!signature) return acme_failure(Kind::other);
    json::Object body;
    body.emplace("protected", protected_part);
    body.emplace("payload", payload_part);
    body.emplace("signature", base64url(*signature));
    auto reply = send("POST", url, json::write_compact(body));
    if (!reply) return std::unexpected(reply.error());
    if (reply->status < 400) return reply;
    last = refusal(*reply);
    // Other refusals would only repeat, so they end the loop at once. After three rejected nonces
    // the caller gets the last refusal.
    if (!is_bad_nonce(last)) break;
  }
  return std::unexpected(std::move(last));
}

// Each call makes a new key, and so asks for a new account. The server returns the account URL in
// the Location header; it later serves as the kid in post.
AcmeResult<AcmeAccount> AcmeClient::register_account(const std::string& directory_url,
                                                     std::vector<std::string> contact) const {
  auto key = EcKey::generate();
  if (!key) return acme_failure(Kind::other);
  auto directory = fetch_directory(directory_url);
  if (!directory) return std::unexpected(directory.error());
  json::Array contacts;
  for (auto& entry : contact) contacts.emplace_back(std::move(entry));
  json::Object request;
  request.emplace("contact", std::move(contacts));
  request.emplace("termsOfServiceAgreed", true);
  request.emplace("onlyReturnExisting", false);
  // The empty kid makes signed_post send the public key itself, which the server ties to the new
  // account.
  auto reply = signed_post(*key, "", *directory, directory->new_account, json::write_compact(request));
  if (!reply) return std::unexpected(reply.error());
  auto location = reply->header("Location");
  if (!location || location->empty()) return acme_failure(Kind::other);
  return AcmeAccount{std::string(*location), std::move(*key), std::move(*directory)};
}

AcmeResult<AcmeReply> AcmeClient::post(const AcmeAccount& account, const std::string& url,
                                       std::optional<std::string> payload) const {
  return signed_post(account.key, account.url, account.directory, url, payload);
}

// Orders a certificate for a single DNS name. The order's own URL arrives only in the Location
// header and is needed to poll it later, so a reply without one fails.
AcmeResult<AcmeOrder> AcmeClient::new_order(const AcmeAccount& account, std::string_view domain,
                                            std::uint64_t now) const {
  json::Object identifier;
  identifier.emplace("type", "dns");
  identifier.emplace("value", domain);
  json::Array identifiers;
  identifiers.emplace_back(std::move(identifier));
  json::Object request;
  request.emplace("identifiers", std::move(identifiers));
  auto reply = post(account, account.directory.new_order, json::write_compact(request));
  if (!reply) return std::unexpected(reply.error());
  auto location = reply->header("Location");
  if (!location || location->empty()) return acme_failure(Kind::other);
  return order_of(*reply, std::string(*location), now);
}

// A signed read with no payload, which can be repeated to follow the order's status.
AcmeResult<AcmeOrder> AcmeClient::fetch_order(const AcmeAccount& account, const std::string& url,
                                              std::uint64_t now) const {
  auto reply = post(account, url, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  return order_of(*reply, url, now);
}

AcmeResult<AcmeAuthorization> AcmeClient::fetch_authorization(const AcmeAccount& account,
                                                              const std::string& url) const {
  auto reply = post(account, url, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  auto authorization = read_acme_authorization(reply->body);
  if (!authorization) return acme_failure(Kind::other);
  return std::move(*authorization);
}

// The empty object tells the server to start checking, where a missing payload would merely read
// the challenge. Success means the request was accepted; the outcome shows up through
// fetch_authorization.
AcmeResult<void> AcmeClient::challenge_ready(const AcmeAccount& account, const std::string& url) const {
  auto reply = post(account, url, std::string("{}"));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Expects the signing request as DER bytes, not PEM. The request goes to the finalize address, yet
// the result keeps order.url, so polling continues at the order itself.
AcmeResult<AcmeOrder> AcmeClient::finalize(const AcmeAccount& account, const AcmeOrder& order,
                                           std::string_view csr_der, std::uint64_t now) const {
  json::Object request;
  request.emplace("csr", base64url(csr_der));
  auto reply = post(account, order.finalize, json::write_compact(request));
  if (!reply) return std::unexpected(reply.error());
  return order_of(*reply, order.url, now);
}

// A plain unsigned GET; the account only supplies the directory. The identifier is appended to the
// path as given, so it must already be fit for a URL.
AcmeResult<AcmeRenewalInfo> AcmeClient::renewal_info(const AcmeAccount& account, const std::string& identifier,
                                                      std::uint64_t now) const {
  if (!account.directory.renewal_info) return acme_failure(Kind::other);
  auto reply = send("GET", *account.directory.renewal_info + "/" + identifier, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  auto retry_header = reply->header("Retry-After");
  auto retry_at = retry_header ? acme::parse_retry_after(*retry_header, now) : std::nullopt;
  if (!retry_at) return acme_failure(Kind::other);
  if (reply->status >= 400) return std::unexpected(refusal(*reply));
  auto object = object_of(reply->body);
  const json::Value* window = object ? object->if_contains("suggestedWindow") : nullptr;
  if (window == nullptr || !window->is_object()) return acme_failure(Kind::other);
  auto start_text = json::text_member(window->as_object(), "start");
  auto end_text = json::text_member(window->as_object(), "end");
  auto start = start_text ? acme::parse_rfc3339(*start_text) : std::nullopt;
  auto end = end_text ? acme::parse_rfc3339(*end_text) : std::nullopt;
  if (!start || !end) return acme_failure(Kind::other);
  // The wait is in the unit of now and stops at 0, since an unsigned subtraction would wrap. With
  // now 1000, a retry time of 1600 gives 600 and one of 900 gives 0.
  return AcmeRenewalInfo{*start, *end, *retry_at > now ? *retry_at - now : 0};
}

AcmeResult<std::string> AcmeClient::download_certificate(const AcmeAccount& account, const std::string& url) const {
  auto reply = post(account, url, std::nullopt);
  if (!reply) return std::unexpected(reply.error());
  // Looks only for the PEM marker somewhere in the text and for valid UTF-8; the certificates are
  // not parsed. The whole body is returned, including any chain that follows the first
  // certificate.
  if (reply->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos || !json::is_valid_utf8(reply->body))
    return acme_failure(Kind::other);
  return std::move(reply->body);
}

}  // namespace tavrin::platform
