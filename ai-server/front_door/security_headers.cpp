#include "ai-server/front_door/security_headers.hpp"

#include "ai-core/unicode.hpp"
#include "ai-core/web_address.hpp"
#include "ai-server/front_door/fixed_headers.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// The host of "http://" + Host as the URL parser serializes it, when the
// Host names nothing but a host and a port.
std::optional<std::string> request_host(std::optional<std::string_view> host) {
  if (!host || !is_visible_text(*host)) return std::nullopt;
  auto url = parse_web_address("http://" + std::string(*host));
  if (!url || !url->path_is_root() || url->query || url->fragment || !url->username.empty() || !url->password.empty())
    return std::nullopt;
  return url->host;
}

}  // namespace

asio::awaitable<HttpResponse> security_headers(const FrontDoor& door, HttpRequest request) {
  const bool has_authority = request.version == 20 && !request.authority.empty();
  const auto host_header = request.header("host");
  const bool consistent = !(has_authority && host_header && !ascii_iequals(*host_header, request.authority));
  const std::optional<std::string> host = request_host(host_header);
  if (has_authority && consistent && is_visible_text(request.authority)) request.set_header("host", request.authority);
  const bool https = request.secure || door.https.is_trusted_proxy_https(door.state, request);

  HttpResponse response = co_await request_guard(door, std::move(request));

  set_fixed_headers(response);
  if (https && consistent) {
    auto tls = door.https.read_tls_state(door.state);
    if (tls && tls->config && (tls->enabled || tls->config->mode == "reverse_proxy") && host == tls->config->domain) {
      const auto age = tls->config->hsts_enabled ? tls->config->hsts_max_age_seconds : 0;
      response.set_header("strict-transport-security", "max-age=" + std::to_string(age));
    }
  }
  co_return response;
}

}  // namespace tavrin::server
