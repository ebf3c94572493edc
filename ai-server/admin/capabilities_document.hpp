#pragma once
// GET /api/v1/capabilities: one fixed description of what this server's
// APIs offer, so clients adapt without probing.
#include <boost/asio/awaitable.hpp>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// The same document on every call.
const json::Value& server_capabilities_document();

boost::asio::awaitable<HttpResponse> get_capabilities(RouteInput input);

}  // namespace tavrin::server
