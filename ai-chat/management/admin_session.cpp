/*
 * Signs an administrator in and out of the server and tells whether the sign-in still holds. A
 * login checks the credentials' size, posts them, and keeps the reply's token, csrf value and
 * expiry as the client's session; logout and the state query work on that stored session. Callers
 * get failures as ChatResult errors, and of the session's values they see only the expiry.
 */
#include "ai-chat/management/admin_session.hpp"

#include "ai-chat/management/management_arguments.hpp"
#include "ai-chat/transport/server_discovery.hpp"

namespace tavrin::chat {

namespace {

// Accepts 1 to max_session_value_bytes ASCII letters, digits, '-' and '_': "ab-9_" passes, while
// "a b" and empty text fail.
bool is_session_value(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::string_view text = value.as_string();
  if (text.empty() || text.size() > max_session_value_bytes) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Login's own exchange: no credentials, the short limit, a small reply.
boost::asio::awaitable<ChatResult<json::Value>> post_login(const ServerClient& client, std::string body) {
  platform::HttpExchangeRequest request;
  request.method = "POST";
  request.url = client.connection.url + "/api/v1/security/login";
  request.timeout = client.settings.short_limit;
  request.headers.emplace_back("User-Agent", std::string(chat_user_agent));
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  auto exchanging = exchange_json(client.admin_client, std::move(request), max_login_reply_bytes);
  co_return co_await std::move(exchanging);
}

}  // namespace

boost::asio::awaitable<ChatResult<json::Value>> login_administrator(const json::Value& args, ServerClient& client) {
  auto username = require_string_arg(args, "username");
  if (!username) co_return std::unexpected(username.error());
  auto password = require_string_arg(args, "password");
  if (!password) co_return std::unexpected(password.error());
  // The limit counts bytes, not characters, and applies before anything is sent.
  if (username->size() > max_credential_bytes || password->size() > max_credential_bytes)
    co_return chat_failure("INVALID_CREDENTIALS");
  json::Object body{{"username", *username}, {"password", *password}};
  auto posting = post_login(client, json::write_compact(json::Value(std::move(body))));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected(reply.error());
  const json::Value& token = json_member(*reply, "token");
  const json::Value& csrf = json_member(*reply, "csrf");
  const json::Value& expires = json_member(*reply, "expires_at");
  // All three are checked before set_session, so a malformed reply leaves an earlier session as it
  // was.
  if (!is_session_value(token) || !is_session_value(csrf) || !is_non_negative_integer(expires))
    co_return chat_failure("INVALID_SERVER_RESPONSE");
  const std::uint64_t expires_at = expires.to_number<std::uint64_t>();
  client.set_session(AdminSession{std::string(token.as_string()), std::string(csrf.as_string()), expires_at});
  co_return json::Value(json::Object{{"active", true}, {"expires_at", expires_at}});
}

boost::asio::awaitable<ChatResult<json::Value>> logout_administrator(ServerClient& client) {
  auto posting = execute_capped_request(client, "POST", "/api/v1/security/logout", json::Value(json::Object()), true);
  auto reply = co_await std::move(posting);
  // Comes before the test of the reply: a failed logout is reported, yet the client has dropped
  // its session.
  client.set_session(std::nullopt);
  if (!reply) co_return std::unexpected(reply.error());
  co_return json::Value(json::Object{{"active", false}});
}

json::Value administrator_state(const ServerClient& client, std::uint64_t now_seconds) {
  const auto session = client.session();
  // The expiry second itself no longer counts: with expires_at 1000, 999 is active and 1000 is
  // not. No session gives false.
  return json::Value(json::Object{{"active", session && now_seconds < session->expires_at}});
}

}  // namespace tavrin::chat
