#pragma once
// The server's one outbound HTTP client (libcurl, opened at the first
// transfer, never linked): redirects are never followed, a connection must be
// made within 10 seconds, and each caller sets its own limits. A client and
// its copies keep their connections open between transfers and reuse them.
// Calls block: run them on the blocking pool; any number may run at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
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
  // Set by another thread, it ends the transfer (as failed) at its next step.
  std::shared_ptr<std::atomic<bool>> abandon;
};

// The head of a streamed answer.
struct HttpClientHead {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpClientReply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// `broken_body`: the head arrived, the body did not come whole.
enum class HttpClientError { unavailable, connect_failed, timed_out, body_too_large, broken_body, stopped, failed };

// Fixed for the client's life: whom it trusts and where it connects.
struct HttpClientOptions {
  // Empty: the platform's trusted roots.
  std::string ca_file;
  // PEM roots held in memory; when set, the only authorities trusted.
  std::string ca_pem;
  // "host:port:address:port" pairs: a connection meant for the first pair
  // goes to the second; the name stays the one the certificate must carry.
  std::vector<std::string> connect_to;
  // Non-empty: the PEM roots trusted in place of any file or system store.
  std::string ca_blob;
  // HTTP/1.1 only, never an upgrade.
  bool http1_only = false;
  // No proxy, whatever the environment names.
  bool no_proxy = false;
  // "host:port:address" entries answered in place of DNS.
  std::vector<std::string> resolve;
  std::chrono::milliseconds connect_timeout{10'000};
};

// Why an exchange failed, with what the client library said of it: its
// error texts, outermost first, and whether the connection was never made.
struct HttpTransportFailure {
  HttpClientError kind = HttpClientError::failed;
  bool connect_phase = false;
  bool timed_out = false;
  std::vector<std::string> causes;
};

// Any method, an optional body; the head once, then the body piece by piece.
// Either callback returning false stops the transfer (`stopped`).
struct HttpExchangeRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Zero: no overall limit.
  std::chrono::milliseconds timeout{0};
  std::shared_ptr<std::atomic<bool>> abandon;
  std::function<bool(const HttpClientHead&)> on_head;
  std::function<bool(std::string_view)> on_piece;
};

// A streamed GET: the head once, then every piece of the body as it comes.
// Either callback returning false stops the transfer (`stopped`). When no
// byte has come for `idle_limit` since the last ones (or since the start),
// the transfer fails as `timed_out`.
struct HttpStreamRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::seconds idle_limit{30};
  // Zero: no overall limit.
  std::chrono::milliseconds timeout{0};
  std::shared_ptr<std::atomic<bool>> abandon;
  std::function<bool(const HttpClientHead&)> on_head;
  std::function<bool(std::string_view)> on_piece;
};

class ConnectionShare;

class HttpClient {
 public:
  // Loads nothing: libcurl is opened at the first transfer of any client, and
  // when it cannot be, every transfer fails as `unavailable` (an exchange with
  // the loader's reason as its cause) and stderr says why, once.
  static std::optional<HttpClient> create(HttpClientOptions options = {});

  std::expected<HttpClientReply, HttpClientError> send(const HttpClientRequest& request) const;
  // The head's status, once the body has been handed over whole.
  std::expected<unsigned, HttpClientError> stream(const HttpStreamRequest& request) const;
  // The head's status once the body has been handed over whole.
  std::expected<unsigned, HttpTransportFailure> exchange(const HttpExchangeRequest& request) const;

 private:
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::shared_ptr<ConnectionShare> share_;
};

}  // namespace tavrin::platform
