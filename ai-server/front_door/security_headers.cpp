#include "ai-server/front_door/security_headers.hpp"

#include "ai-core/tls/tls_timing.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/front_door/fixed_headers.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

asio::awaitable<HttpResponse> security_headers(const FrontDoor& door, HttpRequest request) {
  const bool has_authority = request.version == 20 && !request.authority.empty();
  const auto host_header = request.header("host");
  const bool consistent = !(has_authority && host_header && !ascii_iequals(*host_header, request.authority));
  // HTTP/2 names its host in the authority; a Host header must agree with it.
  std::optional<std::string_view> host_source = host_header;
  if (has_authority && consistent) host_source = request.authority;
  std::optional<HostParse> host_url = host_source ? parse_host_value(*host_source) : std::nullopt;
  if (has_authority && consistent && is_visible_text(request.authority)) request.set_header("host", request.authority);
  const bool https = request.secure || door.https.is_trusted_proxy_https(door.state, request);
  // The host of "http://" + Host as the URL parser serializes it, when the
  // Host names nothing but a host and a port; only an HTTPS answer needs it.
  std::optional<std::string> host;
  if (https && consistent && host_url && host_url->bare && !host_url->fragment) host = host_url->host;

  // Without an authority the guard reads the very Host parsed here.
  std::optional<std::optional<HostParse>> for_guard;
  if (!has_authority && host_header) for_guard = std::move(host_url);
  HttpResponse response = co_await request_guard(door, std::move(request), std::move(for_guard));

  set_fixed_headers(response);
  if (https && consistent) {
    auto tls = door.https.read_tls_state(door.state);
    if (tls) {
      const TlsState& state = **tls;
      if (state.config && (state.enabled || state.config->mode == "reverse_proxy") && host == state.config->domain)
        response.set_header("strict-transport-security", hsts_value(*state.config));
    }
  }
  co_return response;
}

}  // namespace tavrin::server
