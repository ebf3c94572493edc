#pragma once
// Handlers of the management API and the health probe.
#include <boost/asio/awaitable.hpp>

#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// GET /health: {"status":"ok","version":...}; reads nothing, checks no scope.
boost::asio::awaitable<HttpResponse> get_health(RouteInput input);

}  // namespace tavrin::server
