#pragma once
// The management routes of component storage: the state, the preview, the
// change and the recovery.
#include <boost/asio/awaitable.hpp>

#include "ai-core/config/management_bodies.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

boost::asio::awaitable<HttpResponse> get_component_storage(RouteInput input);
boost::asio::awaitable<HttpResponse> preview_component_storage(RouteInput input, component_storage::Preview body);
boost::asio::awaitable<HttpResponse> change_component_storage(RouteInput input, component_storage::Change body);
boost::asio::awaitable<HttpResponse> recover_component_storage(RouteInput input);

// The routes of component storage, the folder browser's included, for the
// router's table of live handlers.
void add_component_storage_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
