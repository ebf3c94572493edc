// Prints the server's API routes as one JSON array, for the tests that
// compare them with the OpenAPI document: every row of the route table but
// the console's, with its scope, its operation and whether a handler is bound.
//
//   tavrin-route-list
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/router.hpp"

using namespace tavrin;
using namespace tavrin::server;

namespace {

std::string_view access_word(Access access) {
  switch (access) {
    case Access::none: return "none";
    case Access::inference: return "inference";
    case Access::read: return "read";
    case Access::download: return "download";
    case Access::configure: return "configure";
    case Access::admin: return "admin";
    case Access::by_handler: return "by_handler";
  }
  return "";
}

}  // namespace

int main() {
  std::set<std::pair<std::string, std::string>> bound;
  for (const RouteBinding& binding : live_routes()) bound.insert({std::string(binding.method), std::string(binding.path)});
  json::Array rows;
  for (const RouteRow& row : route_table()) {
    if (is_console_page(row.path) || row.path == "/assets/{*path}") continue;
    json::Object out;
    out.emplace("method", row.method);
    out.emplace("path", row.path);
    out.emplace("scope", access_word(row.access));
    out.emplace("operation", row.operation);
    out.emplace("live", bound.contains({std::string(row.method), std::string(row.path)}));
    rows.emplace_back(std::move(out));
  }
  const std::string text = json::write_compact(json::Value(std::move(rows))) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
