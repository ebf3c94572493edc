#pragma once
// The gate every request passes before its route: who may connect, which
// host names the server answers to, HTTPS, the browser's origin and fetch
// metadata, the body type, the caller's identity and the maintenance gates.
// After the route it gives a bare 4xx answer the JSON error form.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "ai-core/web_address.hpp"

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

// Never fails: a refusal is an answer.
boost::asio::awaitable<HttpResponse> request_guard(const FrontDoor& door, HttpRequest request);
// The same, with the Host header already parsed by `parse_host_value`; only
// for a request whose Host the guard will read unchanged (no HTTP/2 authority).
boost::asio::awaitable<HttpResponse> request_guard(const FrontDoor& door, HttpRequest request,
                                                   std::optional<std::optional<WebAddress>> host_parsed);

// "http://" followed by a Host value, parsed by the URL Standard; nothing
// when the value is not visible text or does not parse.
std::optional<WebAddress> parse_host_value(std::string_view value);

// Content-Type visible text beginning with "application/json".
bool declares_json(const HttpResponse& response);

}  // namespace tavrin::server
