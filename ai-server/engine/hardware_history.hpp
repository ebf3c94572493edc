#pragma once
// GET /api/v1/hardware/history: the resource history of the last day, one
// point per minute, the minute in progress last.
#include <boost/asio/awaitable.hpp>

#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

boost::asio::awaitable<HttpResponse> get_hardware_history(RouteInput input);

}  // namespace tavrin::server
