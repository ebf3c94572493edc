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
  co_return json_record_response(200, Health{"ok", std::string(server_version)});
}

}  // namespace tavrin::server
