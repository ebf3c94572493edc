#pragma once
// What is installed, with the saved and effective profiles, and the removal
// of one component.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// GET /api/v1/installed: {"data","profiles","effective_profiles","default_model"}.
boost::asio::awaitable<HttpResponse> list_installed(RouteInput input);

// DELETE /api/v1/installed/{id}: stops the engine when it uses the
// component, deletes its folder, then forgets it everywhere. Memory follows
// the files: the component leaves the installed list once its folder is
// gone, and profiles and settings change in memory only once saved.
boost::asio::awaitable<HttpResponse> remove_component(RouteInput input);

void add_installed_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
