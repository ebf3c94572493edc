#pragma once
// The gate every request passes before its route: who may connect, which
// host names the server answers to, HTTPS, the browser's origin and fetch
// metadata, the body type, the caller's identity and the maintenance gates.
// After the route it gives a bare 4xx answer the JSON error form.
#include <boost/asio/awaitable.hpp>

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

// Content-Type visible text beginning with "application/json".
bool declares_json(const HttpResponse& response);

}  // namespace tavrin::server
