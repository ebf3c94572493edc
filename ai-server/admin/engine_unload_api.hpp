#pragma once
// POST /api/v1/engine/unload: stops the engine on request, for instance to
// free GPU memory. Any body is ignored.
#include <boost/asio/awaitable.hpp>

#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// ENGINE_BUSY (409) while a job is loading or running; otherwise waits for
// the engine slot, stops what runs in it and answers {"unloaded":true},
// also when nothing ran.
boost::asio::awaitable<HttpResponse> post_engine_unload(RouteInput input);

}  // namespace tavrin::server
