#pragma once
// The catalog routes of the management API: the catalog held in memory, a
// refresh from the catalog service, and the preview of an installation.
#include <vector>

#include "ai-core/config/management_bodies.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// GET /api/v1/catalog: the cached catalog, loaded first when none is held.
boost::asio::awaitable<HttpResponse> get_catalog(RouteInput input);
// POST /api/v1/catalog/refresh: always a fresh load, with the search and the
// added repositories of its body when it has one.
boost::asio::awaitable<HttpResponse> refresh_catalog(RouteInput input, catalog::Refresh body);

// POST /api/v1/installations/preview: the plan of an offer, nothing changed.
boost::asio::awaitable<HttpResponse> preview_installation(RouteInput input, installations::Install body);

void add_catalog_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
