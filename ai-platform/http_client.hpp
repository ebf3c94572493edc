#pragma once
// The server's one outbound HTTP client (libcurl): redirects are never
// followed, a connection must be made within 10 seconds, and each caller sets
// its own limits. Calls block: run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::platform {

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Zero: no overall limit.
  std::chrono::milliseconds timeout{0};
  // The largest body accepted; a longer one fails with body_too_large.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
};

struct HttpClientReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

enum class HttpClientError { unavailable, connect_failed, timed_out, body_too_large, failed };

class HttpClient {
 public:
  // Nothing when the client library cannot be set up.
  static std::optional<HttpClient> create();

  std::expected<HttpClientReply, HttpClientError> send(const HttpClientRequest& request) const;

 private:
  HttpClient() = default;
};

}  // namespace tavrin::platform
