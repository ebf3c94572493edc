/*
 * Checks how an installation is planned before anything is downloaded: which engine goes with a
 * model, what has to be fetched, and why a plan cannot be installed. Most tests send a preview
 * request through the route table, then change the installed list, free space or storage revision
 * in the shared state and compare the next answer. The first preview also brings the published
 * catalog into that state, where later steps look up offers. The last test calls the engine
 * ordering directly with a catalog built by hand.
 */
#include "ai-server/catalog/installation.hpp"

#include <gtest/gtest.h>

#include "ai-server/catalog/tests/catalog_service_support.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;
using test_support::EngineRelease;
using test_support::ModelRelease;

// The two versions tell numeric from textual order: 1.10.0 is newer than 1.2.0 because 10 is
// greater than 2, though as text it would sort first.
constexpr const char* engine_a = "e-a-1.2.0-linux-x86_64";
constexpr const char* engine_b = "e-b-1.10.0-linux-x86_64";

// Publishes one model and two engines, and starts with ample space so that a shortage appears only
// where a test sets one.
class Planning : public CatalogServiceTest {
 protected:
  Planning() {
    set_free_space(1ULL << 40);
    EngineRelease a;
    a.engine = "e-a";
    a.version = "1.2.0";
    EngineRelease b;
    b.engine = "e-b";
    b.version = "1.10.0";
    // A package of its own gives this engine a size and digest that do not depend on the release's
    // default package.
    b.package = "a larger engine package";
    fixture.put_lists({fixture.put_model(ModelRelease{})}, {fixture.put_engine(a), fixture.put_engine(b)});
  }

  void set_free_space(std::uint64_t bytes) {
    platform::VolumeProbe probe;
    probe.info = [](const std::filesystem::path&) { return platform::VolumeInfo{}; };
    // Every path reports the same volume, so model, engine and storage compete for one amount of
    // free space.
    probe.guid_path = [](const std::filesystem::path&) -> std::expected<std::string, std::error_code> { return "disk"; };
    probe.free_space = [bytes](const std::filesystem::path&) -> std::expected<std::uint64_t, std::error_code> {
      return bytes;
    };
    // The probe is replaced as a whole, so later previews see the new amount; the lambda holds its
    // own copy of bytes.
    state.volumes = std::make_shared<const platform::VolumeProbe>(probe);
  }

  // The preview through its route.
  HttpResponse preview(const std::string& body) {
    HttpRequest request = make_request("POST", "/api/v1/installations/preview", {{"content-type", "application/json"}});
    request.auth = Auth{"administrator", {"admin"}, true, true, true};
    request.body = body;
    return run_sync(dispatch(state, std::move(request)));
  }

  // A body that is not a JSON object is returned as an empty object, so the test goes on to report
  // its own mismatches after the failed status check.
  json::Object preview_of(const std::string& body) {
    auto response = preview(body);
    EXPECT_EQ(response.status, 200) << response.body;
    auto parsed = json::parse_value(response.body);
    return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
  }

  // Needs a catalog in the shared state, so a preview has to run first. An unknown id gives a
  // default offer with an empty id.
  Offer catalog_offer(const std::string& id) {
    std::lock_guard lock(state.shared->mutex);
    for (const auto& offer : state.shared->value.catalog->offers)
      if (offer.id == id) return offer;
    return {};
  }

  // Adds a list entry without downloading or writing files, which is enough for planning tests
  // that look at id and digest.
  void install(Offer offer) {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed.push_back(std::move(offer));
  }

  // Writes an absent engine as "null", so a comparison fails with readable text instead of an
  // error on reading the id.
  static std::string id_of(const json::Value& offer) {
    return offer.is_object() ? std::string(offer.at("id").as_string()) : std::string("null");
  }

  RouteDispatch dispatch{route_table(), live_routes()};
};

TEST_F(Planning, TheNewestEngineWithAStableToken) {
  auto first = preview_of(R"({"offer":"basic-7"})");
  std::vector<std::string> keys;
  for (const auto& member : first) keys.emplace_back(member.key());
  // The vectors are compared in order, so moving a member in the answer fails this check just as a
  // missing one does.
  EXPECT_EQ(keys, (std::vector<std::string>{"offer", "model", "engine", "engines", "engine_reused",
                                            "model_download_bytes", "engine_download_bytes", "total_download_bytes",
                                            "can_install", "reason", "plan_token", "capacity"}));
  EXPECT_EQ(id_of(first["engine"]), engine_b);
  ASSERT_EQ(first["engines"].as_array().size(), 2u);
  EXPECT_EQ(id_of(first["engines"].as_array()[0]), engine_b);
  EXPECT_EQ(id_of(first["engines"].as_array()[1]), engine_a);
  EXPECT_EQ(first["can_install"], true);
  EXPECT_TRUE(first["reason"].is_null());
  const auto model_bytes = catalog_offer("basic-7").download_bytes;
  const auto engine_bytes = catalog_offer(engine_b).download_bytes;
  EXPECT_EQ(first["model_download_bytes"].to_number<std::uint64_t>(), model_bytes);
  EXPECT_EQ(first["total_download_bytes"].to_number<std::uint64_t>(), model_bytes + engine_bytes);
  const std::string token(first["plan_token"].as_string());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first["capacity"].at("status"), "sufficient");

  set_free_space(1ULL << 41);  // free space is not in the token
  EXPECT_EQ(preview_of(R"({"offer":"basic-7"})")["plan_token"], json::Value(token));
  {
    std::unique_lock lock(state.paths->storage_lock);
    // The revision is part of what the token stands for, so a plan made before a storage change
    // can be told from one made after it. The inner scope releases the lock before the next
    // preview.
    state.paths->storage.revision += 1;
  }
  EXPECT_NE(preview_of(R"({"offer":"basic-7"})")["plan_token"], json::Value(token));
}

TEST_F(Planning, InstalledEnginesAreReusedOnlyWithTheirDigest) {
  // This preview loads the catalog that catalog_offer() reads on the next line.
  ASSERT_TRUE(preview(R"({"offer":"basic-7"})").status == 200);
  install(catalog_offer(engine_a));
  auto reused = preview_of(R"({"offer":"basic-7"})");
  // Reuse outranks version: the installed 1.2.0 is chosen over the newer 1.10.0, and the total
  // falls to the model's own bytes.
  EXPECT_EQ(id_of(reused["engine"]), engine_a);
  EXPECT_EQ(reused["engine_reused"], true);
  EXPECT_EQ(reused["engine_download_bytes"], 0);
  EXPECT_EQ(reused["total_download_bytes"], reused["model_download_bytes"]);
  EXPECT_EQ(reused["capacity"].at("volumes").as_array()[0].at("roles").as_array().back(), "reused_engine");

  {
    std::lock_guard lock(state.shared->mutex);
    // With a digest that differs from the catalog's, the installed engine no longer counts as
    // reusable, and the plan turns to the newest engine, which can still be installed.
    state.shared->value.installed.back().sha256 = std::string(64, '0');
  }
  auto other = preview_of(R"({"offer":"basic-7"})");
  EXPECT_EQ(id_of(other["engine"]), engine_b);
  EXPECT_EQ(other["engine_reused"], false);
  EXPECT_TRUE(other["reason"].is_null());
  // Asked for by name, the engine installed with another digest cannot be installed.
  auto asked = preview_of(std::string(R"({"offer":"basic-7","engine":")") + engine_a + "\"}");
  EXPECT_EQ(id_of(asked["engine"]), engine_a);
  EXPECT_EQ(asked["reason"], "ALREADY_INSTALLED");
  EXPECT_EQ(asked["can_install"], false);
}

TEST_F(Planning, RequestedEnginesReasonsAndRefusals) {
  // A requested compatible engine takes precedence over the newest one, which the plan would
  // otherwise choose.
  auto chosen = preview_of(std::string(R"({"offer":"basic-7","engine":")") + engine_a + "\"}");
  EXPECT_EQ(id_of(chosen["engine"]), engine_a);

  const struct {
    const char* body;
    unsigned status;
    const char* code;
  } refusals[] = {
      {R"({"offer":"basic-7","engine":"e-x"})", 400, "INCOMPATIBLE_ENGINE"},
      {R"({"offer":"nothing"})", 400, "UNKNOWN_OFFER"},
  };
  for (const auto& c : refusals) {
    auto response = preview(c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(error_code(response), c.code) << c.body;
  }

  // An engine ignores a requested engine; installed, it is refused as such.
  auto engine = preview_of(std::string(R"({"offer":")") + engine_a + R"(","engine":"e-x"})");
  EXPECT_EQ(id_of(engine["engine"]), engine_a);
  EXPECT_TRUE(engine["model"].is_null());
  EXPECT_TRUE(engine["engines"].as_array().empty());
  install(catalog_offer(engine_a));
  auto again = preview_of(std::string(R"({"offer":")") + engine_a + "\"}");
  EXPECT_EQ(again["reason"], "ALREADY_INSTALLED");
  EXPECT_EQ(again["engine_reused"], false);

  set_free_space(10);
  EXPECT_EQ(again = preview_of(std::string(R"({"offer":")") + engine_a + "\"}"), again);
  // A shortage is not a failed request: preview_of() still expects status 200, and the plan
  // carries the problem as its reason.
  EXPECT_EQ(preview_of(R"({"offer":"basic-7"})")["reason"], "INSTALLATION_SPACE_REQUIRED");
}

TEST_F(Planning, AModelWithoutEngines) {
  // Publishing the lists again with no engines leaves the model as the sole offer.
  fixture.put_lists({fixture.put_model(ModelRelease{})}, {});
  // Although an entry with the model's id is already installed, the reason below names the missing
  // engine.
  install(Offer{.id = "basic-7", .kind = "model"});
  auto plan = preview_of(R"({"offer":"basic-7"})");
  EXPECT_TRUE(plan["engine"].is_null());
  EXPECT_TRUE(plan["engine_download_bytes"].is_null());
  // Without an engine the total is unknown, so it is null and not the model's size alone.
  EXPECT_TRUE(plan["total_download_bytes"].is_null());
  EXPECT_EQ(plan["reason"], "ENGINE_OFFER_MISSING");
  EXPECT_EQ(plan["can_install"], false);
}

TEST(PlanningOrder, CandidatesByVersionThenId) {
  Catalog catalog{1, "AI-Server", {}};
  for (auto [id, version] : std::initializer_list<std::pair<const char*, const char*>>{
           {"z-latest", "latest"}, {"a-latest", "latest"}, {"rc", "2.0.0-rc.1"}, {"rel", "2.0.0"},
           {"windows", "9.0.0"}}) {
    Offer engine;
    engine.id = id;
    engine.kind = "engine";
    engine.version = version;
    // The highest version belongs to another platform and must drop out; engines that name no
    // platform remain candidates.
    if (std::string(id) == "windows") engine.platform = "windows";
    catalog.offers.push_back(engine);
  }
  Offer model;
  model.kind = "model";
  // The model accepts all five ids, so what is left out or reordered is due to platform and
  // version, not to this list.
  model.compatible_engines = {"z-latest", "a-latest", "rc", "rel", "windows"};
  std::vector<std::string> ids;
  for (const auto& offer : compatible_engine_offers(catalog, model)) ids.push_back(offer.id);
  // A release precedes its own release candidate, so 2.0.0 comes before 2.0.0-rc.1. Versions that
  // are not numbers come last, and the tie between the two "latest" engines is settled by id,
  // against their order in the catalog.
  EXPECT_EQ(ids, (std::vector<std::string>{"rel", "rc", "a-latest", "z-latest"}));
}

}  // namespace
}  // namespace tavrin::testing
