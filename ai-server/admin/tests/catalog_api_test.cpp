/*
 * Checks how the catalog routes load, cache and refresh the catalog. Requests go through the live
 * route table as the administrator, while a test service plays the catalog source: a test sets
 * what it answers, and it records what it was asked. The cache lives in the state, so the order of
 * requests within a test matters.
 */
#include "ai-server/admin/catalog_api.hpp"

#include <gtest/gtest.h>

#include "ai-server/catalog/tests/catalog_service_support.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;
using test_support::Resource;

class CatalogApi : public CatalogServiceTest {
 protected:
  HttpResponse send(std::string method, std::string target, std::string body = "") {
    HttpRequest request = make_request(std::move(method), std::move(target));
    request.auth = Auth{"administrator", {"admin"}, true, true, true};
    // The media type goes only with a body, so a refresh without either is exercised as well.
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    return run_sync(dispatch(state, std::move(request)));
  }

  // Replaces whatever the two lists answered before, including an error, with one model and one
  // engine; a loaded catalog then has two offers.
  void publish() {
    auto engine = fixture.put_engine({});
    auto model = fixture.put_model({});
    fixture.put_lists({model}, {engine});
  }

  // Counts the requests for the models list alone, which is enough to tell whether a load took
  // place.
  std::size_t list_requests() { return service.requests_for(test_support::list_path("models")).size(); }

  RouteDispatch dispatch{route_table(), live_routes()};
};

TEST_F(CatalogApi, GetLoadsOnceThenAnswersTheCache) {
  // With both lists failing and nothing cached there is no catalog to fall back on, hence 503. The
  // failure itself is not kept: the next GET asks again and succeeds.
  service.put(test_support::list_path("models"), Resource{500, ""});
  service.put(test_support::list_path("engines"), Resource{500, ""});
  auto failed = send("GET", "/api/v1/catalog");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(error_code(failed), "KELDO_UNAVAILABLE");

  publish();
  auto first = send("GET", "/api/v1/catalog");
  ASSERT_EQ(first.status, 200) << first.body;
  auto body = json::parse_value(first.body);
  ASSERT_TRUE(body);
  const auto& object = body->as_object();
  ASSERT_EQ(object.size(), 4u);
  // The iterator walks the members one by one, so their order is checked and not just their
  // presence.
  auto key = object.begin();
  EXPECT_EQ(key->key(), "catalog");
  EXPECT_EQ((++key)->key(), "platform");
  EXPECT_EQ(key->value(), "linux");
  EXPECT_EQ((++key)->key(), "architecture");
  EXPECT_EQ((++key)->key(), "listing");
  EXPECT_EQ(json::write_compact(key->value()), R"({"source":"service","search":null,"repositories":[],"unavailable":[],"hub_list":null})");
  EXPECT_EQ(object.at("catalog").at("offers").as_array().size(), 2u);

  // Cached: the service is not asked again, even when it fails.
  service.put(test_support::list_path("engines"), Resource{500, ""});
  // Taken just before the second GET, so an equal count afterwards proves that the answer came
  // from the cache.
  const auto asked = list_requests();
  auto second = send("GET", "/api/v1/catalog");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(list_requests(), asked);

  // The engines list still fails here. A failed refresh reports its error but leaves the cached
  // catalog in place, which the GET after it confirms.
  auto refreshed = send("POST", "/api/v1/catalog/refresh", "{}");
  EXPECT_EQ(refreshed.status, 503);
  EXPECT_EQ(send("GET", "/api/v1/catalog").body, first.body);
}

TEST_F(CatalogApi, RefreshAnswersTheNewCatalogAndReplacesTheCache) {
  // Empty lists are a successful load with no offers, not an error.
  fixture.put_lists({}, {});
  auto empty = send("POST", "/api/v1/catalog/refresh");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body, R"({"catalog":{"schema_version":1,"program":"AI-Server","offers":[]},)"
                        R"("listing":{"source":"service","search":null,"repositories":[],"unavailable":[],"hub_list":null}})");
  publish();
  // An empty query is the same as none; the service lists what it lists, whatever is searched.
  auto full = send("POST", "/api/v1/catalog/refresh", "{}");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(send("POST", "/api/v1/catalog/refresh", R"({"search":"qwen"})").body, full.body);
  // The body accepts "search" but not "query": an unknown member is refused with 422 and not
  // ignored.
  EXPECT_EQ(send("POST", "/api/v1/catalog/refresh", R"({"query":"qwen"})").status, 422);
  auto cached = json::parse_value(send("GET", "/api/v1/catalog").body);
  ASSERT_TRUE(cached);
  // Only the catalog member is compared, since a GET also carries the platform and architecture,
  // which the refresh answer lacks.
  EXPECT_EQ(json::write_compact(cached->at("catalog")), json::write_compact(json::parse_value(full.body)->at("catalog")));
}

}  // namespace
}  // namespace tavrin::testing
