/*
 * Supplies the front door's decisions about HTTPS as two sets of function objects: a fixed one
 * that lets requests pass, and a full one that judges them by the stored TLS state. A request that
 * came over HTTPS, or that comes while HTTPS is not enabled, goes on; another gets a redirect or a
 * refusal that carries the canonical URL. An empty optional means that a rule has no answer of its
 * own, which is not the same as the error passed on when the state cannot be read.
 */
#include "ai-server/tls/https_rules.hpp"

#include "ai-core/unicode.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/security.hpp"
#include "ai-server/tls/http_challenge/http01_challenges.hpp"
#include "ai-server/tls/tls_status.hpp"

namespace tavrin::server {

Result<std::shared_ptr<const TlsState>> read_tls_state(const AppState& state) {
  return state.tls_state->read(state.data_dir());
}

Result<std::shared_ptr<const TlsState>> request_tls_state(const AppState& state) {
  return state.tls_state->current(state.data_dir());
}

HttpsRules plain_http_rules() {
  // The stored state is still read as usual; the three decisions are fixed and look at neither
  // state nor request.
  return HttpsRules{
      .read_tls_state = &request_tls_state,
      .is_trusted_proxy_https = [](const AppState&, const HttpRequest&) { return false; },
      .redirect_or_require_https = [](const AppState&, bool, const HttpRequest&) -> Result<std::optional<HttpResponse>> {
        return std::optional<HttpResponse>{};
      },
      .serve_http01_challenge = [](const AppState&, const HttpRequest&) { return std::optional<HttpResponse>{}; },
  };
}

bool is_trusted_proxy_https(const AppState& state, const HttpRequest& request) {
  auto tls = request_tls_state(state);
  // A state that cannot be read counts as no proxy, since a bool has no room for the error;
  // redirect_or_require_https returns it.
  if (!tls || !(*tls)->config || (*tls)->config->mode != "reverse_proxy") return false;
  if (!request.peer || !is_loopback_peer(request.peer->address())) return false;
  if (state.settings_snapshot()->access != AccessMode::local) return false;
  const auto proto = request.header("x-forwarded-proto");
  if (!proto || *proto != "https") return false;
  const auto host = request.header("host");
  if (!host || !is_visible_text(*host)) return false;
  // Compared byte for byte, so a Host in other letter case, or with the port written another way,
  // does not match.
  return "https://" + std::string(*host) == canonical_url(*(*tls)->config);
}

Result<std::optional<HttpResponse>> redirect_or_require_https(const AppState& state, bool https,
                                                              const HttpRequest& request) {
  auto tls = request_tls_state(state);
  if (!tls) return std::unexpected(tls.error());
  if (https || !(*tls)->enabled) return std::optional<HttpResponse>{};
  if (!(*tls)->config) return fail(503, "TLS_LOCAL_CONFIGURATION_REQUIRED");
  const std::string url = canonical_url(*(*tls)->config);
  const std::string_view path = request.path();
  if ((request.method == "GET" || request.method == "HEAD") && is_console_page(path)) {
    // The path and query as the request gave them.
    std::string rest = request.target;
    // A target in absolute form names its own scheme and host, which must not follow the canonical
    // URL: path /a with query ?b=1 gives /a?b=1.
    if (!rest.starts_with('/')) {
      const auto query = request.target.find('?');
      rest = std::string(path) + (query == std::string::npos ? std::string() : request.target.substr(query));
    }
    HttpResponse response;
    // 307 keeps the method, so a HEAD stays a HEAD.
    response.status = 307;
    response.set_header("location", url + (rest.empty() ? std::string("/") : rest));
    return response;
  }
  json::Object error;
  error.emplace("code", "HTTPS_REQUIRED");
  error.emplace("canonical_url", url);
  json::Object body;
  body.emplace("error", std::move(error));
  HttpResponse response = json_response(426, json::write_compact(body));
  response.set_header("location", url);
  // The protocols to switch to, as a 426 must name them (RFC 9110 section
  // 15.5.22), in the form of RFC 2817: TLS from the least version the HTTPS
  // listener takes, with HTTP/1.1 over it. The switch is made at the
  // canonical address, not on this connection.
  response.set_header("upgrade", "TLS/1.2, HTTP/1.1");
  return response;
}

HttpsRules https_request_rules() {
  return HttpsRules{
      .read_tls_state = &request_tls_state,
      .is_trusted_proxy_https = &is_trusted_proxy_https,
      .redirect_or_require_https = &redirect_or_require_https,
      .serve_http01_challenge = [](const AppState& state, const HttpRequest& request) {
        return serve_http01_challenge(*state.http01_challenges, request);
      },
  };
}

}  // namespace tavrin::server
