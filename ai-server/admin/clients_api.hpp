#pragma once
// Client keys: listed without their digests, created with their text shown
// once, revoked for good. Neither creation nor revocation touches the
// security record's revision.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

#include "ai-core/config/management_bodies.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::size_t client_name_limit_bytes = 128;
inline constexpr std::size_t client_scope_limit = 5;

// INVALID_CLIENT (400) for a blank or too long name, or scopes that are not
// one to five of the five scope words.
Result<void> check_new_client(const security::NewClient& body);

// One key as the API shows it, never with its digest.
json::Value client_view(const ClientKey& key);

// The one way the record's keys change, under the shared-data lock: the
// keys `revoked` names are revoked in `changed`, which is then saved and put
// in force, and their queued jobs are cancelled. A failed save leaves the
// live record and the file as they were.
Result<void> save_client_keys(const AppState& state, SharedData& data, Security changed,
                              const std::vector<std::string>& revoked = {});

// GET /api/v1/clients
boost::asio::awaitable<HttpResponse> list_clients(RouteInput input);
// POST /api/v1/clients: {"id","key"}
boost::asio::awaitable<HttpResponse> create_client(RouteInput input, security::NewClient body);
// DELETE /api/v1/clients/{id}: {"revoked":true}, also for a key revoked before.
boost::asio::awaitable<HttpResponse> revoke_client(RouteInput input);

void add_client_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
