#include "ai-server/tls/https_rules.hpp"

#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

Result<TlsState> read_tls_state(const AppState& state) {
  auto stored = load_state_file<TlsState>(state.data_dir(), "tls/state.json");
  if (!stored) return std::unexpected(stored.error());
  return stored->value_or(TlsState{});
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
