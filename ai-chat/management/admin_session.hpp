#pragma once
// The administrator session of a connection: login, logout and its state.
// The token and CSRF value stay in the backend.
#include <boost/asio/awaitable.hpp>

#include "ai-chat/application/chat_error.hpp"
#include "ai-chat/transport/server_client.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {

inline constexpr std::size_t max_login_reply_bytes = 8192;
inline constexpr std::size_t max_credential_bytes = 1024;
inline constexpr std::size_t max_session_value_bytes = 256;

// {"active": true, "expires_at"}; any failure keeps the session as it was.
boost::asio::awaitable<ChatResult<json::Value>> login_administrator(const json::Value& args, ServerClient& client);
// {"active": false}; the session is cleared whatever the server answers.
boost::asio::awaitable<ChatResult<json::Value>> logout_administrator(ServerClient& client);
json::Value administrator_state(const ServerClient& client, std::uint64_t now_seconds);

}  // namespace tavrin::chat
