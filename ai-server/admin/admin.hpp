#pragma once
// Handlers of the management API and the health probe.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// GET /health: {"status":"ok","version":...}; reads nothing, checks no scope.
boost::asio::awaitable<HttpResponse> get_health(RouteInput input);

// Status, capabilities, hardware and generation views, settings, engine
// unload and operations; the route table holds each one's scope.
void add_admin_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
