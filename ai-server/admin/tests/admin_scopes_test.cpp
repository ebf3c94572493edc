// With a password set, each management route admits the administrator and
// its own scope; other keys get 403 and anonymous callers 401.
#include <gtest/gtest.h>

#include "ai-core/json/record.hpp"
#include "ai-server/admin/tests/admin_support.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;

// A caller without an identity gets 401 and a known key with the wrong scope gets 403, so the two
// refusals are checked apart.
TEST_F(AdminRoutes, EachRouteAdmitsItsScope) {
  set_password();
  struct Route {
    const char* method;
    const char* path;
    const char* scope;
    // The settings PUT reaches 200 only with a complete settings record as its body; the other
    // routes are sent none.
    bool settings_body = false;
  };
  const Route routes[] = {
      {"GET", "/api/v1/status", "read"},          {"GET", "/api/v1/hardware", "read"},
      {"GET", "/api/v1/generation", "read"},      {"GET", "/api/v1/operations", "read"},
      {"GET", "/api/v1/settings", "admin"},       {"PUT", "/api/v1/settings", "admin", true},
      {"POST", "/api/v1/engine/unload", "configure"},
  };
  auto call = [&](const Route& route, Auth auth) {
    // The body is read from the live settings on each call. An accepted PUT raises the revision by
    // one, so when the admin key has saved revision n, the administrator must send n + 1; a body
    // built once before the loop would then be answered 409.
    const std::string body = route.settings_body ? json::to_compact(*state.settings_snapshot()) : "";
    return send(route.method, route.path, body, std::move(auth)).status;
  };
  for (const Route& route : routes) {
    const std::string name = std::string(route.method) + " " + route.path;
    EXPECT_EQ(call(route, anonymous()), 401) << name;
    for (const char* scope : {"inference", "read", "download", "configure"}) {
      const auto status = call(route, key_with({scope}));
      // The match is exact, with no scope implying another: "configure" does not open a "read"
      // route. For the "admin" routes none of the four scopes matches, so all four expect 403 and
      // the 200 comes from the two checks after this loop.
      if (std::string_view(scope) == route.scope) {
        EXPECT_EQ(status, 200) << name << " " << scope;
      } else {
        EXPECT_EQ(status, 403) << name << " " << scope;
      }
    }
    EXPECT_EQ(call(route, key_with({"admin"})), 200) << name;
    EXPECT_EQ(call(route, administrator()), 200) << name;
  }
}

}  // namespace
}  // namespace tavrin::testing
