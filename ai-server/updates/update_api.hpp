#pragma once
// The update routes of the management API: the update status, the offered
// releases, an update request and its cancellation.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "ai-core/config/management_bodies.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-updater/ipc/updater_client.hpp"

namespace tavrin::server {

// One updater command within the client's 10 s limit, on the state's endpoint.
boost::asio::awaitable<updater::UpdaterResult> call_updater(const AppState& state, updater::Command command);

// GET /api/v1/updates: {platform, pending, transaction, unavailable_reason}.
boost::asio::awaitable<HttpResponse> update_status(RouteInput input);
// GET /api/v1/releases: the release check and whether the updater serves
// this data directory.
boost::asio::awaitable<HttpResponse> list_releases(RouteInput input);
// POST /api/v1/updates: stage the offered release and follow it.
boost::asio::awaitable<HttpResponse> request_update(RouteInput input, updates::Install body);
// DELETE /api/v1/updates/{id}
boost::asio::awaitable<HttpResponse> cancel_update(RouteInput input);

// Cancels the updater transaction that an operation id or a transaction id
// names: {"accepted":true}, or UNKNOWN_OPERATION (400) for a text that is no
// UUID or names no update, or the updater's refusal through update_error.
// Records nothing: the update task sees the transaction end. `by` names who
// cancels in the updater's log.
boost::asio::awaitable<Result<json::Value>> cancel_update_by_id(const AppState& state, std::string id,
                                                                std::string by);

// Who a request that cancels an update comes from, as the updater's log
// line names them: "the web console" (an administrator's session by its
// cookie), a client key by its name and id, a command of a local account.
std::string update_canceller(const RouteInput& input);

void add_update_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
