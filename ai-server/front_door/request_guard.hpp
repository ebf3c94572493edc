#pragma once
// The gate every request passes before its route: who may connect, which
// host names the server answers to, HTTPS, the browser's origin and fetch
// metadata, the body type, the caller's identity and the maintenance gates.
// After the route it gives a bare 4xx answer the JSON error form.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


#include "ai-server/tls/https_rules.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

// What the outer layers of the router share: the state, the HTTPS rules and
// everything behind the guard (the body limit and the routes).
struct FrontDoor {
  AppState state;
  HttpsRules https;
  Router inner;
};

// What the front door reads of a Host value: "http://" followed by the value,
// parsed by the URL Standard.
struct HostParse {
  std::string host;                   // as the parser serializes it
  std::optional<std::uint16_t> port;  // absent for none or the default 80
  bool bare = false;                  // path "/" exactly, no query, no user name, no password
  bool fragment = false;

};

// Nothing when the value is not visible text or does not parse. A client
// names the same host on every request, so each thread keeps its last answer.
std::optional<HostParse> parse_host_value(std::string_view value);

// Never fails: a refusal is an answer.
boost::asio::awaitable<HttpResponse> request_guard(const FrontDoor& door, HttpRequest request);
// The same, with the Host header already parsed by `parse_host_value`; only
// for a request whose Host the guard will read unchanged (no HTTP/2 authority).
boost::asio::awaitable<HttpResponse> request_guard(const FrontDoor& door, HttpRequest request,
                                                   std::optional<std::optional<HostParse>> host_parsed);

// Content-Type visible text beginning with "application/json".
bool declares_json(const HttpResponse& response);

}  // namespace tavrin::server
