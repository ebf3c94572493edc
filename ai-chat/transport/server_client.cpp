/*
 * Prepares requests to one server and turns its replies into JSON values or coded errors.
 * execute_capped_request() takes URL, credentials and HTTP client from server_request(), adds
 * timeout and body, and passes the result to exchange_json(). That collects the reply piece by
 * piece and ends in read_reply_value(), or in map_http_error() when the transport fails. Of a
 * ServerClient's fields only the session changes after construction, and a mutex guards it.
 */
#include "ai-chat/transport/server_client.hpp"

#include <chrono>

#include "ai-chat/transport/built_in_roots.hpp"
#include "ai-chat/transport/http_exchange.hpp"
#include "ai-core/text.hpp"
#include "ai-core/unicode.hpp"
#include "ai-core/web_address.hpp"

namespace tavrin::chat {

namespace {

constexpr std::size_t max_address_bytes = 2048;
constexpr std::size_t max_error_code_bytes = 128;

// Limits what a server may put into an error code: "MODEL_NOT_READY" passes, "not ready" fails at
// the space.
bool is_error_code_text(std::string_view code) {
  if (code.size() > max_error_code_bytes) return false;
  for (const char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<platform::HttpClient> make_http_client(const TransportSettings& settings) {
  platform::HttpClientOptions options;
  options.ca_blob = std::string(built_in_roots());
  // The line break keeps the last built-in PEM block and the first extra one on separate lines.
  if (!settings.extra_roots_for_tests.empty()) options.ca_blob += "\n" + settings.extra_roots_for_tests;
  options.http1_only = true;
  options.connect_timeout = settings.connect_limit;
  return platform::HttpClient::create(std::move(options));
}

}  // namespace

std::optional<AdminSession> ServerClient::session() const {
  // Returns a copy made under the lock, so the caller can go on using it while another thread
  // replaces the session.
  std::lock_guard lock(session_mutex_);
  return session_;
}

void ServerClient::set_session(std::optional<AdminSession> session) {
  std::lock_guard lock(session_mutex_);
  session_ = std::move(session);
}

ChatResult<std::string> validate_server_url(std::string_view input) {
  // Measured before trimming, so surrounding whitespace counts towards the limit.
  if (input.size() > max_address_bytes) return chat_failure("INVALID_SERVER_URL");
  const auto url = parse_web_address(trim_unicode_whitespace(input));
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
      !url->username.empty() || !url->password.empty() || url->query || url->fragment || !url->path_is_root())
    return chat_failure("INVALID_SERVER_URL");
  std::string origin = url->scheme + "://" + *url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin;
}

ChatResult<ServerClientHandle> build_server_client(const ConnectionInfo& connection, std::string key,
                                                   const TransportSettings& settings) {
  // A line break in the key would end the Authorization header early and start another header
  // line.
  if (key.size() > max_client_key_bytes || key.find_first_of("\r\n") != std::string::npos)
    return chat_failure("INVALID_CLIENT_KEY");
  // Plain and administrator requests each get an HTTP client of their own; if either cannot be
  // made, no server client is built.
  auto plain = make_http_client(settings);
  auto admin = make_http_client(settings);
  if (!plain || !admin) return chat_failure("CONNECTION_INTERRUPTED");
  return std::make_shared<ServerClient>(connection, std::move(key),
                                        std::make_shared<const platform::HttpClient>(std::move(*plain)),
                                        std::make_shared<const platform::HttpClient>(std::move(*admin)), settings);
}

// The HTTP clients are shared with the source, while the session is copied as it stands now. A
// later set_session() on one of the two does not reach the other.
ServerClientHandle clone_server_client(const ServerClient& source, const ConnectionInfo& connection) {
  auto copy = std::make_shared<ServerClient>(connection, source.key, source.client, source.admin_client,
                                             source.settings);
  copy->set_session(source.session());
  return copy;
}

std::uint64_t now_unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives 0; a plain cast would turn the negative count into a huge number
  // and make every session look expired.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

PreparedRequest server_request(const ServerClient& client, std::string_view method, std::string_view path,
                               bool admin, std::uint64_t now_seconds) {
  PreparedRequest prepared;
  // The `admin` flag picks both the HTTP client and the credentials: the key goes out only on
  // plain requests, the session only on administrator ones.
  prepared.http = admin ? client.admin_client : client.client;
  auto& request = prepared.request;
  request.method = std::string(method);
  request.url = client.connection.url + std::string(path);
  request.timeout = client.settings.total_limit;
  request.headers.emplace_back("User-Agent", std::string(chat_user_agent));
  if (!admin) {
    if (!client.key.empty()) request.headers.emplace_back("Authorization", "Bearer " + client.key);
  } else if (const auto session = client.session(); session && now_seconds < session->expires_at) {
    request.headers.emplace_back("Cookie", "tavrin_session=" + session->token);
    if (method != "GET") request.headers.emplace_back("X-CSRF-Token", session->csrf);
  }
  return prepared;
}

ChatError map_http_error(const platform::HttpTransportFailure& failure) {
  bool certificate = false;
  // Looks for certificate trouble in the text of the first eight causes at most, ignoring ASCII
  // case.
  for (std::size_t i = 0; i < failure.causes.size() && i < 8; ++i) {
    const std::string text = ascii_lower(failure.causes[i]);
    if (text.find("certificate") != std::string::npos || text.find("unknownissuer") != std::string::npos)
      certificate = true;
  }
  // The order decides when several conditions hold: a rejected certificate comes before a timeout,
  // and a timeout while connecting is reported as SERVER_TIMEOUT, not SERVER_UNREACHABLE.
  if (failure.connect_phase && certificate) return new_chat_error("SERVER_TLS_REJECTED");
  if (failure.timed_out) return new_chat_error("SERVER_TIMEOUT");
  if (failure.connect_phase) return new_chat_error("SERVER_UNREACHABLE");
  return new_chat_error("CONNECTION_INTERRUPTED");
}

ChatResult<json::Value> read_reply_value(unsigned status, std::string_view body) {
  const auto status16 = static_cast<std::uint16_t>(status);
  auto value = json::parse_value(body);
  // Parsing comes before the status check, so a 200 with an HTML body is INVALID_SERVER_RESPONSE
  // and a 302 with one is SERVER_REDIRECT_REFUSED. A 302 with a JSON body is treated like any
  // other non-2xx reply below.
  if (!value) {
    const bool redirect = status >= 300 && status <= 399;
    return std::unexpected(ChatError{redirect ? "SERVER_REDIRECT_REFUSED" : "INVALID_SERVER_RESPONSE", status16});
  }
  if (status >= 200 && status <= 299) return std::move(*value);
  // Stays in place unless the body has the form {"error":{"code":"..."}} with an acceptable code.
  std::string code = "SERVER_REQUEST_FAILED";
  if (const auto* object = value->if_object()) {
    if (const auto* error = object->if_contains("error"); error && error->is_object()) {
      if (const auto* text = error->as_object().if_contains("code"); text && text->is_string()) {
        const std::string_view candidate = text->as_string();
        if (is_error_code_text(candidate)) code = std::string(candidate);
      }
    }
  }
  return std::unexpected(ChatError{std::move(code), status16});
}

boost::asio::awaitable<ChatResult<json::Value>> exchange_json(std::shared_ptr<const platform::HttpClient> http,
                                                              platform::HttpExchangeRequest request, std::size_t limit,
                                                              CancelToken* cancel) {
  auto exchange = HttpExchange::start(std::move(http), std::move(request));
  unsigned status = 0;
  std::string buffer;
  for (;;) {
    auto waiting = exchange->next(cancel);
    ExchangeEvent event = co_await std::move(waiting);
    switch (event.kind) {
      case ExchangeEvent::Kind::cancelled: co_return chat_failure("REQUEST_CANCELLED");
      case ExchangeEvent::Kind::failed: co_return std::unexpected(map_http_error(event.failure));
      case ExchangeEvent::Kind::head: status = event.status; break;
      case ExchangeEvent::Kind::piece:
        // Checked before appending, so the buffer never holds more than `limit` bytes; a body of
        // exactly `limit` bytes is accepted.
        if (buffer.size() + event.bytes.size() > limit) co_return chat_failure("SERVER_RESPONSE_TOO_LARGE");
        buffer += event.bytes;
        break;
      // The body is judged only once complete, with the status kept from the head event.
      case ExchangeEvent::Kind::end: co_return read_reply_value(status, buffer);
    }
  }
}

// Asio starts the body of an awaitable only when it is awaited, so `client` and the text behind
// `method` and `path` must still be alive then.
boost::asio::awaitable<ChatResult<json::Value>> execute_capped_request(const ServerClient& client,
                                                                       std::string_view method, std::string_view path,
                                                                       std::optional<json::Value> body, bool admin,
                                                                       CancelToken* cancel) {
  PreparedRequest prepared = server_request(client, method, path, admin, now_unix_seconds());
  // The prefix also covers paths below it, such as /v1/responses/input_tokens, which keep the long
  // total limit.
  if (!path.starts_with("/v1/responses")) prepared.request.timeout = client.settings.short_limit;
  // No body and a JSON null differ: the latter is sent as the text "null" with a content type.
  if (body) {
    prepared.request.body = json::write_compact(*body);
    prepared.request.headers.emplace_back("Content-Type", "application/json");
  }
  auto exchanging = exchange_json(std::move(prepared.http), std::move(prepared.request), max_reply_bytes, cancel);
  co_return co_await std::move(exchanging);
}

}  // namespace tavrin::chat
