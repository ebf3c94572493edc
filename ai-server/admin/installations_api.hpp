#pragma once
// POST /api/v1/installations: plans again, refuses a plan that cannot be
// installed or that changed since the client's preview, and starts an
// install operation that installs the planned offers one after the other.
#include <string>
#include <vector>

#include "ai-core/config/management_bodies.hpp"
#include "ai-server/catalog/download.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

boost::asio::awaitable<HttpResponse> start_installation(RouteInput input, installations::Install body);

// The plan an installation keeps until it ends, for a start of the server
// after a stop or a crash to go on with it.
KeptInstallationPlan kept_plan(const std::vector<Offer>& offers);

// The operation's task: each offer in the plan's order; the first error ends
// it, and offers installed before it stay installed. Cut by the server's
// stop, it leaves the operation unfinished.
boost::asio::awaitable<void> run_install_operation(AppState state, std::string operation_id, std::vector<Offer> offers,
                                                   DownloadLimits limits = {});

void add_installation_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
