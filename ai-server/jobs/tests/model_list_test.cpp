/*
 * Sends GET /v1/models through the route dispatcher to a test state and checks the body, headers
 * and access rules of the answer. Each test first installs its components in the shared state, may
 * then require client keys, and calls with the identity it wants to try.
 */
#include "ai-server/jobs/model_list.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"

namespace tavrin::server {
namespace {

Offer component(std::string id, std::string kind) {
  Offer offer;
  offer.id = std::move(id);
  offer.kind = std::move(kind);
  return offer;
}

class ModelList : public ::testing::Test {
 protected:
  // Replaces the whole list, so a second call does not add to the first.
  void install(std::vector<Offer> offers) {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed = std::move(offers);
  }

  HttpResponse get(Auth auth) {
    HttpRequest request = tavrin::testing::make_request("GET", "/v1/models");
    // The identity is set by hand, so a test chooses scopes without presenting a key.
    request.auth = std::move(auth);
    return tavrin::testing::run_sync(dispatch(state, std::move(request)));
  }

  void require_client_keys() {
    Settings settings = state.settings();
    settings.require_client_keys = true;
    state.shared->value.settings.replace(settings);
  }

  // Declared before the state built from its path; members are destroyed in reverse order, so the
  // folder outlives the state.
  platform::testing::TempDir folder;
  AppState state = tavrin::testing::make_test_state(folder.path());
  RouteDispatch dispatch{route_table(), live_routes()};
  const Auth client{"key:k", {"inference"}, false, true, true};
};

TEST_F(ModelList, InstalledModelsInOrderWithoutEngines) {
  // With the engine between the models and zeta ahead of alpha, the expected body shows both that
  // engines are left out and that nothing is sorted.
  install({component("zeta", "model"), component("eng", "engine"), component("alpha", "model")});
  const HttpResponse response = get(client);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_FALSE(response.header("x-tavrin-model-fingerprint"));
  EXPECT_EQ(response.body,
            R"({"object":"list","data":[{"id":"zeta","object":"model","created":0,"owned_by":"local"},)"
            R"({"id":"alpha","object":"model","created":0,"owned_by":"local"}]})");
}

TEST_F(ModelList, NoModelIsAnEmptyList) {
  install({component("eng", "engine")});
  EXPECT_EQ(get(client).body, R"({"object":"list","data":[]})");
}

TEST_F(ModelList, NeedsTheInferenceScopeWhenKeysAreRequired) {
  install({component("m", "model")});
  require_client_keys();
  EXPECT_EQ(get(client).status, 200);
  // Both refusals carry the same code, so the status tells them apart: 401 without a key, 403 for
  // a key lacking the scope.
  const HttpResponse anonymous = get(Auth{"ip:127.0.0.1", {}, false, false, true});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(tavrin::testing::error_code(anonymous), "ACCESS_DENIED");
  const HttpResponse reader = get(Auth{"key:r", {"read"}, false, true, true});
  EXPECT_EQ(reader.status, 403);
  EXPECT_EQ(tavrin::testing::error_code(reader), "ACCESS_DENIED");
}

}  // namespace
}  // namespace tavrin::server
