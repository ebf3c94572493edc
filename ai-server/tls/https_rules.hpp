#pragma once
// What the front door asks of HTTPS: the stored TLS state, whether a plain
// request came through the trusted reverse proxy, the redirect to HTTPS and
// the ACME HTTP-01 answer. The TLS subsystem supplies the real rules; until
// it does, only the TLS state is read and no request counts as HTTPS.
#include <functional>
#include <optional>

#include "ai-core/api_error.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

struct HttpsRules {
  // `tls/state.json` as it is now; a missing file is the default state.
  std::function<Result<std::shared_ptr<const TlsState>>(const AppState&)> read_tls_state;
  std::function<bool(const AppState&, const HttpRequest&)> is_trusted_proxy_https;
  // Nothing: the request goes on. An answer: it ends the request unchanged.
  std::function<Result<std::optional<HttpResponse>>(const AppState&, bool https, const HttpRequest&)>
      redirect_or_require_https;
  std::function<std::optional<HttpResponse>(const AppState&, const HttpRequest&)> serve_http01_challenge;
};

// The stored TLS state of the data directory, read through the state's
// cache: one stat per call, and a read only when the file has changed.
Result<std::shared_ptr<const TlsState>> read_tls_state(const AppState& state);

// The rules of a server without an HTTPS listener.
HttpsRules plain_http_rules();

}  // namespace tavrin::server
