/*
 * Binds the admin API's methods and paths to their handlers and builds the health answer. The
 * routes are appended to the caller's list, so entries already there stay.
 */
#include "ai-server/admin/admin.hpp"

#include <boost/describe/class.hpp>

#include "ai-server/admin/capabilities_document.hpp"
#include "ai-server/admin/engine_unload_api.hpp"
#include "ai-server/admin/hardware_views.hpp"
#include "ai-server/admin/operations_api.hpp"
#include "ai-server/admin/server_status.hpp"
#include "ai-server/admin/settings_api.hpp"
#include "ai-server/startup/program.hpp"

namespace tavrin::server {

namespace {

struct Health {
  std::string status;
  std::string version;
};
// Lists the members for Boost.Describe; a field added to Health must be named here too, or code
// that walks the description will not see it.
BOOST_DESCRIBE_STRUCT(Health, (), (status, version))

}  // namespace

// The static text is initialized once even if the first requests come on several threads, and the
// request itself plays no part in the answer.
boost::asio::awaitable<HttpResponse> get_health(RouteInput) {
  // The answer never changes while the server runs: written once.
  static const std::string body = json::to_compact(Health{"ok", std::string(server_version())});
  co_return json_response(200, body);
}

void add_admin_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"GET", "/api/v1/status", plain_handler(&get_status)});
  routes.push_back({"GET", "/api/v1/capabilities", plain_handler(&get_capabilities)});
  routes.push_back({"GET", "/api/v1/hardware", plain_handler(&get_hardware)});
  routes.push_back({"GET", "/api/v1/generation", plain_handler(&get_generation)});
  routes.push_back({"GET", "/api/v1/settings", plain_handler(&get_settings)});
  // The one route here bound through json_handler, with Settings as its type.
  routes.push_back({"PUT", "/api/v1/settings", json_handler<Settings>(&save_settings)});
  routes.push_back({"POST", "/api/v1/engine/unload", plain_handler(&post_engine_unload)});
  routes.push_back({"GET", "/api/v1/operations", plain_handler(&list_operations)});
  routes.push_back({"DELETE", "/api/v1/operations/{id}", plain_handler(&cancel_operation)});
}

}  // namespace tavrin::server
