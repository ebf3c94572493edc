#pragma once
// The inference profile of one installed model: shown with the offers it
// resolves to, and replaced with a revision check. A saved profile reaches
// only jobs submitted after it.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "ai-core/config/profile.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// GET /api/v1/models/{id}/profile: {"profile","model","engine"}.
boost::asio::awaitable<HttpResponse> get_profile(RouteInput input);
// PUT /api/v1/models/{id}/profile: {"profile","applies_to","pending_jobs_keep_profile"}.
boost::asio::awaitable<HttpResponse> save_profile(RouteInput input, Profile body);

void add_profile_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
