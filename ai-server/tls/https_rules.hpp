#pragma once
// What the front door asks of HTTPS: the stored TLS state, whether a plain
// request came through the trusted reverse proxy, the redirect to HTTPS and
// the ACME HTTP-01 answer.
#include <functional>
#include <optional>

#include "ai-core/api_error.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

struct HttpsRules {
  // The TLS state a request is judged by (`request_tls_state`).
  std::function<Result<std::shared_ptr<const TlsState>>(const AppState&)> read_tls_state;
  std::function<bool(const AppState&, const HttpRequest&)> is_trusted_proxy_https;
  // Nothing: the request goes on. An answer: it ends the request unchanged.
  std::function<Result<std::optional<HttpResponse>>(const AppState&, bool https, const HttpRequest&)>
      redirect_or_require_https;
  std::function<std::optional<HttpResponse>(const AppState&, const HttpRequest&)> serve_http01_challenge;
};

// The stored TLS state of the data directory, read through the state's
// cache: one stat per call, and a read only when the file has changed; what
// it finds is in force for the requests too.
Result<std::shared_ptr<const TlsState>> read_tls_state(const AppState& state);

// The same from memory, for the rules of every request: the server's own
// writes are in force at once, a change made to the file from outside within
// the cache's check period.
Result<std::shared_ptr<const TlsState>> request_tls_state(const AppState& state);

// The rules of a server without an HTTPS listener: no request counts as
// HTTPS through a proxy, none is redirected, no challenge is answered.
HttpsRules plain_http_rules();

// The server's rules, as below.
HttpsRules https_request_rules();

// A reverse-proxy configuration is stored, the peer is loopback, access is
// local, the first X-Forwarded-Proto is exactly "https", and "https://" and
// the raw Host is the configuration's canonical URL.
bool is_trusted_proxy_https(const AppState& state, const HttpRequest& request);

// With HTTPS enabled, a plain request is sent to the canonical URL: 307 for
// a console page read, 426 HTTPS_REQUIRED for anything else;
// TLS_LOCAL_CONFIGURATION_REQUIRED (503) when no configuration is stored.
Result<std::optional<HttpResponse>> redirect_or_require_https(const AppState& state, bool https,
                                                              const HttpRequest& request);

}  // namespace tavrin::server
