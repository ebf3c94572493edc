#pragma once
// The browser-facing policy of every answer, refusals included: no
// sniffing, no referrer, no framing, a same-origin content policy, no
// caching; and Strict Transport Security on HTTPS answers for the TLS domain.
#include <boost/asio/awaitable.hpp>

#include "ai-server/front_door/request_guard.hpp"

namespace tavrin::server {

// The outermost layer: runs the request guard and sets the headers on its answer.
boost::asio::awaitable<HttpResponse> security_headers(const FrontDoor& door, HttpRequest request);

}  // namespace tavrin::server
