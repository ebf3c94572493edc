#include "ai-server/admin/admin.hpp"

#include <boost/describe/class.hpp>

#include "ai-server/startup/program.hpp"

namespace tavrin::server {

namespace {

struct Health {
  std::string status;
  std::string version;
};
BOOST_DESCRIBE_STRUCT(Health, (), (status, version))

}  // namespace

boost::asio::awaitable<HttpResponse> get_health(RouteInput) {
  // The answer never changes while the server runs: written once.
  static const std::string body = json::to_compact(Health{"ok", std::string(server_version)});
  co_return json_response(200, body);
}

}  // namespace tavrin::server
