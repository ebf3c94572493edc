#include "ai-server/tls/https_rules.hpp"

namespace tavrin::server {

Result<std::shared_ptr<const TlsState>> read_tls_state(const AppState& state) {
  return state.tls_state->read(state.data_dir());
}

HttpsRules plain_http_rules() {
  return HttpsRules{
      .read_tls_state = &read_tls_state,
      .is_trusted_proxy_https = [](const AppState&, const HttpRequest&) { return false; },
      .redirect_or_require_https = [](const AppState&, bool, const HttpRequest&) -> Result<std::optional<HttpResponse>> {
        return std::optional<HttpResponse>{};
      },
      .serve_http01_challenge = [](const AppState&, const HttpRequest&) { return std::optional<HttpResponse>{}; },
  };
}

}  // namespace tavrin::server
