#pragma once
// PUT /api/v1/tls: HTTPS off at once, or a configuration checked in the
// request and applied by an operation ("tls"/"certificate").
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/tls/tls_config.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

boost::asio::awaitable<HttpResponse> change_tls(RouteInput input, TlsChange body);

// Turns an accepted configuration into the running state: the certificate
// from the files (mode "external"), the one in force (letsencrypt with only
// HSTS or the public port changed) or an order; no listener of its own for
// mode "reverse_proxy". {"canonical_url", "mode"} on success. `slot` is held.
boost::asio::awaitable<Result<json::Value>> apply_tls_change(AppState state, TlsConfig config, HttpsListenerSlot& slot,
                                                             std::string operation_id);

// The change's task: gate held shared, then the listener slot, for its whole run.
boost::asio::awaitable<void> tls_change_task(AppState state, TlsConfig config, std::string operation_id);

void add_tls_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
