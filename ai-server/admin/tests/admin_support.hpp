/*
 * Lets a test put a request straight to the route dispatcher and wait for its answer, with no
 * socket or server process. The caller's identity is written into the request by send, so a test
 * picks it from the helpers instead of signing in. Changes to security or settings go directly
 * into the shared data under its mutex and hold from the next request on.
 */
#pragma once
// The management routes answered in process: a state over a temporary data
// directory, the live route table, and requests with a chosen identity.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::testing {

inline Auth anonymous() { return Auth{"ip:local", {}, false, false, true}; }
inline Auth administrator() { return Auth{"administrator", {"admin"}, true, true, true}; }
inline Auth key_with(std::vector<std::string> scopes) {
  // Worked out before the scopes are moved into the result on the next line; afterwards the vector
  // could no longer be searched. {"admin"} gives true, {"read"} gives false.
  const bool admin = std::find(scopes.begin(), scopes.end(), "admin") != scopes.end();
  return Auth{"key:k", std::move(scopes), admin, true, true};
}

inline Offer installed_offer(std::string id, std::string kind, std::vector<std::string> engines = {}) {
  Offer offer;
  offer.id = std::move(id);
  offer.kind = std::move(kind);
  offer.context = 4096;
  offer.compatible_engines = std::move(engines);
  return offer;
}

class AdminRoutes : public ::testing::Test {
 protected:
  server::HttpResponse send(std::string method, std::string target, std::string body = "",
                            Auth auth = administrator()) {
    server::HttpRequest request =
        make_request(std::move(method), std::move(target), {{"content-type", "application/json"}});
    request.auth = std::move(auth);
    request.body = std::move(body);
    return run_sync(dispatch(state, std::move(request)));
  }
  static json::Value body_of(const server::HttpResponse& response) {
    auto parsed = json::parse_value(response.body);
    return parsed ? std::move(*parsed) : json::Value();
  }
  // With a password hash present the management side is closed to anyone without a scope.
  void set_password() {
    std::lock_guard lock(state.shared->mutex);
    Security security = *state.shared->value.security;
    // Only the presence of a hash matters to these tests; no request here signs in with a
    // password.
    security.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
    state.shared->value.security.replace(security);
  }
  // Skips the validation, the revision check and the file that a PUT goes through; the revision
  // stays as it is unless the callback changes it.
  void change_settings(const std::function<void(Settings&)>& change) {
    std::lock_guard lock(state.shared->mutex);
    Settings settings = *state.shared->value.settings;
    change(settings);
    state.shared->value.settings.replace(settings);
  }

  // Declared before the state, which is built from it: members are initialized in order of
  // declaration.
  std::filesystem::path dir = temp_folder("admin-routes");
  server::AppState state = make_test_state(dir);
  server::RouteDispatch dispatch{server::route_table(), server::live_routes()};
};

}  // namespace tavrin::testing
