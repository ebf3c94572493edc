/*
 * Creates and removes the TXT records that prove control of a domain, through the Cloudflare or
 * OVH API. Calls pass through dns_provider_request, which reads the credentials, authenticates,
 * sends the request on the blocking pool and turns the reply into JSON or an error code. The
 * pending-record file links the two halves: create_dns_record writes it as soon as the provider
 * has returned an id, and cleanup_dns_records reads it to find what to delete. The file holds a
 * single record, so a clean-up has to come between two creations or the earlier record is
 * forgotten.
 */
#include "ai-server/tls/dns/dns_providers.hpp"

#include "ai-core/json/record.hpp"
#include "ai-core/tls/tls_rules.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tls/tls_files.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

constexpr std::size_t api_reply_limit = 65'536;
constexpr std::size_t ovh_time_limit = 128;
constexpr auto request_limit = std::chrono::seconds(30);
constexpr auto ovh_time_request_limit = std::chrono::seconds(15);

std::unexpected<ApiError> unavailable(std::string_view code) { return fail(503, code); }

// What came back: whether the head came, its status, and the body as far as
// it was read (only for 2xx).
struct ProviderReply {
  // While this is false the other fields mean nothing, and callers answer DNS_API_UNAVAILABLE.
  bool head = false;
  unsigned status = 0;
  std::string body;
  bool complete = false;
  // Set when the next piece would pass the limit; that piece is not kept.
  bool too_large = false;
};

// `any_status`: the body is read whatever the status, else only for 2xx.
ProviderReply send_to_provider(const platform::HttpClient& client, platform::HttpExchangeRequest request, std::size_t limit,
                       bool any_status) {
  ProviderReply reply;
  request.on_head = [&reply](const platform::HttpClientHead& head) {
    reply.head = true;
    reply.status = head.status;
    return true;
  };
  request.on_piece = [&reply, limit, any_status](std::string_view piece) {
    // Refusing the body loses nothing the caller needs: the status was already stored by on_head,
    // and that is enough to tell a 404 from a 403.
    if (!any_status && (reply.status < 200 || reply.status > 299)) return false;
    // Checked before the append, so the body never exceeds the limit. With a limit of 65,536, a
    // body of 65,000 bytes accepts a piece of 536 but not one of 537.
    if (reply.body.size() + piece.size() > limit) {
      reply.too_large = true;
      return false;
    }
    reply.body.append(piece);
    return true;
  };
  auto outcome = client.exchange(request);
  if (outcome) {
    reply.head = true;
    reply.status = *outcome;
    reply.complete = true;
  } else if (outcome.error().kind == platform::HttpClientError::broken_body) {
    // The head did arrive, so the status from on_head stands and `complete` stays false. A 2xx
    // reply then ends as NETWORK_FAILED, while a 404 or 403 keeps its own meaning.
    reply.head = true;
  }
  return reply;
}

asio::awaitable<ProviderReply> exchange_blocking(std::shared_ptr<const platform::HttpClient> client,
                                                 platform::HttpExchangeRequest request, std::size_t limit,
                                                 bool any_status = false) {
  // The closure owns the request and a share of the client, so both last until the exchange ends.
  // It is mutable because the request is moved out on its single call.
  std::move_only_function<ProviderReply()> call = [client, request = std::move(request), limit, any_status]() mutable {
    return send_to_provider(*client, std::move(request), limit, any_status);
  };
  auto running = platform::run_blocking(std::move(call));
  auto outcome = co_await std::move(running);
  // If the pool could not deliver a result, the default reply has no head and is treated like an
  // unreachable provider.
  co_return outcome ? std::move(*outcome) : ProviderReply{};
}

// OVH's clock, as its signature needs it: a non-negative integer.
asio::awaitable<Result<std::string>> ovh_time(const AppState& state, const std::string& base) {
  platform::HttpExchangeRequest request;
  request.url = base + "/auth/time";
  request.timeout = ovh_time_request_limit;
  auto fetching = exchange_blocking(state.http_client, std::move(request), ovh_time_limit, true);
  auto reply = co_await std::move(fetching);
  if (!reply.head) co_return unavailable("DNS_API_UNAVAILABLE");
  // The status is not looked at: only a number in the body is a time.
  auto value = read_capped_json_response(reply.body, reply.complete, reply.too_large);
  if (!value) co_return std::unexpected(value.error());
  // The text goes into the signed headers as it is, so only whole numbers pass: 1700000000 becomes
  // "1700000000", while -1, 1.5 or a quoted number end in the 503 below.
  if (value->is_uint64()) co_return std::to_string(value->as_uint64());
  if (value->is_int64() && value->as_int64() >= 0) co_return std::to_string(value->as_int64());
  co_return unavailable("DNS_API_UNAVAILABLE");
}

std::string ovh_subdomain(std::string_view name, std::string_view zone) {
  return std::string(name.substr(0, name.size() - zone.size() - 1));
}

// The size test comes first so that the index cannot wrap, and it demands at least one character
// before the dot. The dot test keeps "notexample.org" out of the zone "example.org": the character
// at index 2 is "t".
bool ends_with_zone(std::string_view name, std::string_view zone) {
  return name.size() > zone.size() + 1 && name.ends_with(zone) && name[name.size() - zone.size() - 1] == '.';
}

// The record comes from a file, and its zone and id become parts of a URL, so both are checked
// again here rather than taken as they were saved.
bool is_checkable(const dns::Record& record) {
  if (record.config.provider != "cloudflare" && record.config.provider != "ovh") return false;
  if (!is_valid_domain_name(record.config.zone) || record.id.empty() || record.id.size() > 64) return false;
  return dns::is_valid_record_id(record.id);
}

// OVH addresses a record by zone name, Cloudflare by a zone id kept in the credentials file.
// Removing a Cloudflare record therefore needs that file to be readable at clean-up time.
Result<std::string> record_path(const dns::Record& record) {
  if (record.config.provider == "ovh") return "/domain/zone/" + record.config.zone + "/record/" + record.id;
  auto credentials = read_dns_credentials(record.config);
  if (!credentials) return std::unexpected(credentials.error());
  auto zone_id = dns::require_cloudflare_zone_id(*credentials);
  if (!zone_id) return std::unexpected(zone_id.error());
  return "/zones/" + *zone_id + "/dns_records/" + record.id;
}

// An empty optional stores null, which cleanup_dns_records reads back as nothing pending.
Result<void> save_pending(const AppState& state, const std::optional<dns::Record>& record) {
  if (!record) return save_null_state_file(state.data_dir(), dns_pending_path);
  return save_state_file(state.data_dir(), dns_pending_path, *record);
}

}  // namespace

// The file is read again at each call and nothing is cached, so replaced credentials count from
// the next request on.
Result<dns::Credentials> read_dns_credentials(const DnsConfig& config) {
  auto bytes = read_tls_file(config.credentials_file);
  if (!bytes) return std::unexpected(bytes.error());
  auto credentials = json::read_json<dns::Credentials>(*bytes);
  if (!credentials) return fail(400, "DNS_CREDENTIALS_INVALID");
  return std::move(*credentials);
}

Result<json::Value> read_capped_json_response(std::string_view body, bool complete, bool too_large) {
  // Tested before `complete`, because a reply cut off at the limit may also be incomplete and the
  // size is the more exact cause.
  if (too_large) return unavailable("RESPONSE_TOO_LARGE");
  if (!complete) return unavailable("NETWORK_FAILED");
  auto value = json::parse_value(body);
  if (!value) return unavailable("INVALID_RESPONSE");
  return std::move(*value);
}

asio::awaitable<Result<json::Value>> dns_provider_request(AppState state, DnsConfig config, std::string method,
                                                          std::string path, std::optional<json::Value> body) {
  auto credentials = read_dns_credentials(config);
  if (!credentials) co_return std::unexpected(credentials.error());
  const bool ovh = config.provider == "ovh";
  const std::string base = ovh ? state.tls_environment->ovh_api : state.tls_environment->cloudflare_api;
  platform::HttpExchangeRequest request;
  request.method = method;
  request.url = base + path;
  request.timeout = request_limit;
  // Serialized once: the OVH signature and the request body must be made from the same bytes.
  // Without a body the signature covers an empty string.
  const std::string text = body ? json::write_compact(*body) : std::string();
  if (ovh) {
    // Each OVH call first asks for the provider's time, so it makes two exchanges, with time
    // limits of 15 s and 30 s.
    auto timing = ovh_time(state, base);
    auto timestamp = co_await std::move(timing);
    if (!timestamp) co_return std::unexpected(timestamp.error());
    auto key = dns::require_dns_credential_text(credentials->application_key);
    if (!key) co_return std::unexpected(key.error());
    auto secret = dns::require_dns_credential_text(credentials->application_secret);
    if (!secret) co_return std::unexpected(secret.error());
    auto consumer = dns::require_dns_credential_text(credentials->consumer_key);
    if (!consumer) co_return std::unexpected(consumer.error());
    request.headers.emplace_back("X-Ovh-Application", *key);
    request.headers.emplace_back("X-Ovh-Consumer", *consumer);
    request.headers.emplace_back("X-Ovh-Timestamp", *timestamp);
    // Method, URL, body and timestamp all enter the signature, so none of them may change after
    // this point.
    request.headers.emplace_back("X-Ovh-Signature",
                                 dns::ovh_signature(*secret, *consumer, method, request.url, text, *timestamp));
  } else {
    auto token = dns::require_dns_credential_text(credentials->token);
    if (!token) co_return std::unexpected(token.error());
    request.headers.emplace_back("Authorization", "Bearer " + *token);
  }
  if (!text.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = text;
  }
  auto sending = exchange_blocking(state.http_client, std::move(request), api_reply_limit);
  auto reply = co_await std::move(sending);
  if (!reply.head) co_return unavailable("DNS_API_UNAVAILABLE");
  if (reply.status >= 200 && reply.status <= 299) {
    auto value = read_capped_json_response(reply.body, reply.complete, reply.too_large);
    if (!value) co_return std::unexpected(value.error());
    // A 2xx status is not enough for Cloudflare: its reply must also carry `success` as the
    // boolean true. A missing or non-boolean member counts as failure.
    if (config.provider == "cloudflare") {
      const auto* success = value->is_object() ? value->as_object().if_contains("success") : nullptr;
      if (success == nullptr || !success->is_bool() || !success->as_bool()) co_return unavailable("DNS_API_FAILED");
    }
    co_return std::move(*value);
  }
  // For a read or a removal, a missing record is an answer and not an error; clean-up relies on
  // this to finish when the record is already gone. A 404 to a POST falls through to
  // DNS_API_FAILED.
  if (reply.status == 404 && (method == "GET" || method == "DELETE")) co_return json::Value(nullptr);
  if (reply.status == 401 || reply.status == 403) co_return unavailable("DNS_ACCESS_DENIED");
  co_return unavailable("DNS_API_FAILED");
}

asio::awaitable<Result<dns::Record>> create_dns_record(AppState state, DnsConfig config, std::string name,
                                                       std::string value) {
  std::string path;
  json::Object body;
  if (config.provider == "ovh") {
    // Must precede ovh_subdomain, which relies on the name lying inside the zone.
    if (!ends_with_zone(name, config.zone)) co_return fail(400, "INVALID_DNS_CONFIGURATION");
    path = "/domain/zone/" + config.zone + "/record";
    body.emplace("fieldType", "TXT");
    body.emplace("subDomain", ovh_subdomain(name, config.zone));
    // For OVH the quotes are part of the stored target: the value abc is sent as "abc", quotes
    // included. Cloudflare gets the bare value.
    body.emplace("target", "\"" + value + "\"");
    body.emplace("ttl", 60);
  } else {
    auto credentials = read_dns_credentials(config);
    if (!credentials) co_return std::unexpected(credentials.error());
    auto zone_id = dns::require_cloudflare_zone_id(*credentials);
    if (!zone_id) co_return std::unexpected(zone_id.error());
    path = "/zones/" + *zone_id + "/dns_records";
    body.emplace("type", "TXT");
    body.emplace("name", name);
    body.emplace("content", value);
    body.emplace("ttl", 60);
  }
  auto posting = dns_provider_request(state, config, "POST", path, json::Value(std::move(body)));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(reply.error());
  auto id = dns::created_record_id(config.provider, *reply);
  if (!id) co_return unavailable("DNS_API_FAILED");
  dns::Record record{config, std::move(*id), std::move(name), std::move(value)};
  // Saved before the refresh, so that when the refresh fails the record is already known to the
  // next clean-up.
  if (auto saved = save_pending(state, record); !saved) co_return std::unexpected(saved.error());
  if (config.provider == "ovh") {
    auto refreshing = dns_provider_request(state, config, "POST", "/domain/zone/" + config.zone + "/refresh", std::nullopt);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return std::unexpected(refreshed.error());
  }
  co_return record;
}

asio::awaitable<Result<void>> cleanup_dns_records(AppState state) {
  auto pending = load_nullable_state_file<dns::Record>(state.data_dir(), dns_pending_path);
  if (!pending) co_return std::unexpected(pending.error());
  if (!*pending) co_return Result<void>{};
  const dns::Record record = **pending;
  // Only a well-formed id reaches a request path.
  if (!is_checkable(record)) co_return unavailable("DNS_CLEANUP_FAILED");
  auto path = record_path(record);
  if (!path) co_return std::unexpected(path.error());
  // Looks before deleting: if the id now leads to a record that does not match the one created,
  // nothing is deleted and the clean-up fails.
  auto checking = dns_provider_request(state, record.config, "GET", *path, std::nullopt);
  auto found = co_await std::move(checking);
  if (!found) co_return unavailable("DNS_CLEANUP_FAILED");
  if (!found->is_null() && !dns::is_created_record(record, *found)) co_return unavailable("DNS_CLEANUP_FAILED");
  // Sent even when the lookup found nothing. A run whose earlier attempt deleted the record but
  // failed at the OVH refresh thus passes through here again and reaches the refresh.
  auto deleting = dns_provider_request(state, record.config, "DELETE", *path, std::nullopt);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return unavailable("DNS_CLEANUP_FAILED");
  if (record.config.provider == "ovh") {
    auto refreshing =
        dns_provider_request(state, record.config, "POST", "/domain/zone/" + record.config.zone + "/refresh", std::nullopt);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return unavailable("DNS_CLEANUP_FAILED");
  }
  // The pending entry is cleared last. A failure at any earlier step leaves it in the file, and
  // the next call tries again.
  co_return save_pending(state, std::nullopt);
}

}  // namespace tavrin::server
