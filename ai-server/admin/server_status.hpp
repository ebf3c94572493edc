#pragma once
// GET /api/v1/status: what the server is, how it is reached, and what it is
// doing at this moment.
#include <boost/asio/awaitable.hpp>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// The status document; the resident record first, then the shared data in
// one locked pass.
json::Value server_status_document(const AppState& state);

boost::asio::awaitable<HttpResponse> get_status(RouteInput input);

}  // namespace tavrin::server
