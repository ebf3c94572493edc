#pragma once
// The client of one server connection: its record and key, the two prepared
// HTTP clients (plain and administrator mode) and the administrator session;
// the address and key rules, request headers, and the one JSON
// request-and-reply exchange every call but the streamed answer uses.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai-chat/application/chat_error.hpp"
#include "ai-chat/application/chat_records.hpp"
#include "ai-chat/transport/cancel_token.hpp"
#include "ai-core/json/json.hpp"
#include "ai-platform/http_client.hpp"

namespace tavrin::chat {

inline constexpr std::string_view chat_user_agent = "Tavrin-AI-Chat/1.0.4";
inline constexpr std::size_t max_reply_bytes = 8'388'608;
inline constexpr std::size_t max_client_key_bytes = 8192;

struct TransportSettings {
  std::chrono::milliseconds connect_limit{10'000};
  // From sending a request to the end of its body, streamed ones included.
  std::chrono::milliseconds total_limit{1'800'000};
  // In place of `total_limit` for every exchange outside /v1/responses.
  std::chrono::milliseconds short_limit{15'000};
  // Test seam: PEM roots trusted besides the built-in ones.
  std::string extra_roots_for_tests;
};

struct AdminSession {
  std::string token;
  std::string csrf;
  std::uint64_t expires_at = 0;
};

class ServerClient {
 public:
  ServerClient(ConnectionInfo connection, std::string key, std::shared_ptr<const platform::HttpClient> client,
               std::shared_ptr<const platform::HttpClient> admin_client, TransportSettings settings)
      : connection(std::move(connection)),
        key(std::move(key)),
        client(std::move(client)),
        admin_client(std::move(admin_client)),
        settings(std::move(settings)) {}

  const ConnectionInfo connection;
  const std::string key;
  const std::shared_ptr<const platform::HttpClient> client;
  const std::shared_ptr<const platform::HttpClient> admin_client;
  const TransportSettings settings;

  std::optional<AdminSession> session() const;
  void set_session(std::optional<AdminSession> session);

 private:
  mutable std::mutex session_mutex_;
  std::optional<AdminSession> session_;
};

using ServerClientHandle = std::shared_ptr<ServerClient>;

// The origin of a typed address ("https://example.com"), or INVALID_SERVER_URL.
ChatResult<std::string> validate_server_url(std::string_view input);

// INVALID_CLIENT_KEY for a key over 8192 bytes or holding CR or LF.
ChatResult<ServerClientHandle> build_server_client(const ConnectionInfo& connection, std::string key,
                                                   const TransportSettings& settings);
// Same transport, key and session under another record.
ServerClientHandle clone_server_client(const ServerClient& source, const ConnectionInfo& connection);

struct PreparedRequest {
  std::shared_ptr<const platform::HttpClient> http;
  platform::HttpExchangeRequest request;
};

// `path` begins with "/"; `now_seconds` decides whether a session still lives.
PreparedRequest server_request(const ServerClient& client, std::string_view method, std::string_view path,
                               bool admin, std::uint64_t now_seconds);
// Wall-clock seconds since 1970.
std::uint64_t now_unix_seconds();

// A failure of the client library as one of the four transport codes.
ChatError map_http_error(const platform::HttpTransportFailure& failure);

// A whole reply body read by the exchange rules: the value for 2xx, else the
// server's code (or a fixed one) with the status.
ChatResult<json::Value> read_reply_value(unsigned status, std::string_view body);

// The request sent and its reply read by the exchange rules, a body of more
// than `limit` bytes refused; with `cancel`, a cancellation ends it at once
// with REQUEST_CANCELLED.
boost::asio::awaitable<ChatResult<json::Value>> exchange_json(std::shared_ptr<const platform::HttpClient> http,
                                                              platform::HttpExchangeRequest request, std::size_t limit,
                                                              CancelToken* cancel = nullptr);

// One JSON exchange; with `cancel`, a cancellation ends it at once with
// REQUEST_CANCELLED.
boost::asio::awaitable<ChatResult<json::Value>> execute_capped_request(const ServerClient& client,
                                                                       std::string_view method, std::string_view path,
                                                                       std::optional<json::Value> body, bool admin,
                                                                       CancelToken* cancel = nullptr);

}  // namespace tavrin::chat
