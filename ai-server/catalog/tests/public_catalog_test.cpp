// The public catalog source against loopback fakes of the model hub and the
// release list: its listing, its failures by source, and installations of
// its offers with redirection, resume and the digests checked.
#include "ai-server/catalog/public_catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ai-core/tokens.hpp"
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/catalog/installation.hpp"
#include "ai-server/catalog/installation_capacity.hpp"
#include "ai-server/catalog/installation_task.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/startup/storage.hpp"
#include "test-support/public_source_fakes.hpp"
#include "test-support/tar_fixture.hpp"
#include "test-support/zip_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace tavrin::server;
using test_support::HubRepositoryFixture;
using test_support::Resource;

const std::string tools_template = "{%- if tools %}<tools>{{ tools | tojson }}</tools>{%- endif %}";

class PublicCatalogTest : public ::testing::Test {
 protected:
  PublicCatalogTest() : state(make_test_state(data.path())) {
    state.paths->storage.root = data.path().string();
    EXPECT_TRUE(prepare_storage_root(data.path()));
    state.http_client = std::make_shared<const platform::HttpClient>(*platform::HttpClient::create());
    use_settings(settings());
    small = test_support::gguf_model_file(32768, tools_template, std::string(3000, 'w'));
    fakes.put_release("b6500", {{"llama-b6500-bin-ubuntu-x64.zip", test_support::standin_release_archive(false)},
                                {"llama-b6500-bin-macos-arm64.zip", "mac build"}});
    fakes.put_repository({"Qwen/Qwen2.5-0.5B-Instruct-GGUF",
                          {{"README.md", "# Qwen"}, {"qwen2.5-0.5b-instruct-q4_k_m.gguf", small}},
                          32768, tools_template, 90000});
  }

  PublicSourceSettings settings() const {
    PublicSourceSettings settings;
    settings.hub = fakes.hub_endpoint();
    settings.releases = fakes.releases_url();
    return settings;
  }
  void use_settings(PublicSourceSettings settings) { state.public_catalog = std::make_shared<PublicCatalog>(std::move(settings)); }

  Result<Catalog> refresh(CatalogQuery query = {}) { return run_sync(load_catalog(state, std::move(query))); }
  CatalogListing listing() { return catalog_source(state).listing(); }

  static const Offer* offer_of(const Catalog& catalog, std::string_view id) {
    for (const auto& offer : catalog.offers)
      if (offer.id == id) return &offer;
    return nullptr;
  }

  Result<void> install(const Offer& offer) {
    operation = start_operation(state, "install", offer.id + std::to_string(++attempts), offer.download_bytes).value();
    return run_sync(run_installation(state, operation, offer));
  }

  std::vector<Offer> installed() {
    std::lock_guard lock(state.shared->mutex);
    return state.shared->value.installed;
  }

  json::Value operation_result() {
    std::lock_guard lock(state.shared->mutex);
    return state.shared->value.operations.at(operation).result;
  }

  platform::testing::TempDir data;
  test_support::PublicSourceFakes fakes;
  AppState state;
  std::string small;
  std::string operation;
  int attempts = 0;
};

TEST_F(PublicCatalogTest, ListsAnOfferPerQuantisationAndTheReleaseEngine) {
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  ASSERT_EQ(catalog->offers.size(), 2u);
  const Offer& engine = catalog->offers[0];
  EXPECT_EQ(engine.id, "llama.cpp-b6500");
  EXPECT_EQ(engine.download_url, fakes.releases_url() + "/download/b6500/llama-b6500-bin-ubuntu-x64.zip");
  const Offer* model = offer_of(*catalog, "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->model_info->quantization, "Q4_K_M");
  EXPECT_EQ(model->context, 32768u);
  EXPECT_EQ(model->capabilities, (std::vector<std::string>{"text", "tools"}));
  EXPECT_EQ(model->compatible_engines, std::vector<std::string>{"llama.cpp-b6500"});
  EXPECT_EQ(model->artifacts.at(0).sha256, sha256_hex(small));
  EXPECT_EQ(model->license, "apache-2.0");

  // The documented list query, by downloads; the tree recursive; the model information with its header.
  const auto list = fakes.hub.requests_for("/api/models").at(0);
  EXPECT_EQ(list.target, "/api/models?filter=gguf&sort=downloads&direction=-1&limit=12");
  EXPECT_EQ(fakes.hub.requests_for("/api/models/Qwen/Qwen2.5-0.5B-Instruct-GGUF/tree/main").at(0).target,
            "/api/models/Qwen/Qwen2.5-0.5B-Instruct-GGUF/tree/main?recursive=true");
  EXPECT_NE(fakes.hub.requests_for("/api/models/Qwen/Qwen2.5-0.5B-Instruct-GGUF").at(0).target.find("expand[]=gguf"),
            std::string::npos);
  EXPECT_TRUE(fakes.releases.requests_for("/repos/ggml-org/llama.cpp/releases/latest").at(0).header("user-agent"));

  // The planning reads the listing kept, not the sources.
  fakes.hub.clear_log();
  fakes.releases.clear_log();
  const auto plan = run_sync(plan_installation(state, model->id, std::nullopt));
  ASSERT_TRUE(plan) << api_error_text(plan.error());
  EXPECT_EQ(plan->preview.at("can_install"), true);
  EXPECT_EQ(plan->offers.size(), 2u);
  EXPECT_TRUE(fakes.hub.requests().empty());
  EXPECT_TRUE(fakes.releases.requests().empty());
}

TEST_F(PublicCatalogTest, SearchesAndAddedRepositoriesWithTheirReasons) {
  fakes.put_repository({"bartowski/gemma-3-1b-it-GGUF", {{"gemma-3-1b-it-Q8_0.gguf", small}}, 32768}, true);
  // Added by the administrator: one of many pages, one gated, one absent.
  HubRepositoryFixture paged{"me/paged-GGUF", {{"a.txt", "a"}, {"b.txt", "b"}, {"Q8_0/paged-Q8_0.gguf", small}}, 8192};
  paged.page_size = 2;
  fakes.put_repository(paged, false);
  HubRepositoryFixture gated{"meta/gated-GGUF", {{"gated-Q4_0.gguf", small}}, 8192};
  gated.gated = true;
  fakes.put_repository(gated, false);

  const std::vector<std::string> added{"me/paged-GGUF", "meta/gated-GGUF", "nobody/absent"};
  const auto catalog = refresh(CatalogQuery{true, std::nullopt, added});
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  // The added first, then the hub's by downloads.
  std::vector<std::string> ids;
  for (const auto& offer : catalog->offers) ids.push_back(offer.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"llama.cpp-b6500", "me--paged-GGUF-Q8_0", "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M",
                                           "bartowski--gemma-3-1b-it-GGUF-Q8_0"}));
  EXPECT_EQ(fakes.hub.requests_for("/api/models/me/paged-GGUF/tree/main").size(), 2u);
  const CatalogListing seen = listing();
  EXPECT_EQ(seen.repositories, added);
  EXPECT_EQ(seen.unavailable, (std::vector<std::pair<std::string, std::string>>{
                                  {"meta/gated-GGUF", "HUB_REPOSITORY_GATED"}, {"nobody/absent", "HUB_REPOSITORY_NOT_FOUND"}}));
  // Kept for the next start.
  EXPECT_NE(platform::testing::read_file(data.path() / "catalog-listing.json").find("me/paged-GGUF"), std::string::npos);

  // The search goes to the hub; the added repositories stay only where they match it.
  fakes.hub.clear_log();
  const auto found = refresh(CatalogQuery{true, std::string(" gemma "), std::nullopt});
  ASSERT_TRUE(found) << api_error_text(found.error());
  EXPECT_EQ(fakes.hub.requests_for("/api/models").at(0).target,
            "/api/models?filter=gguf&sort=downloads&direction=-1&limit=12&search=gemma");
  ASSERT_EQ(found->offers.size(), 2u);
  EXPECT_EQ(found->offers[1].id, "bartowski--gemma-3-1b-it-GGUF-Q8_0");
  EXPECT_EQ(listing().search, "gemma");
  // A refresh that says nothing of the search keeps it; an empty one ends it.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(listing().search, "gemma");
  // As after a restart: the search and the added repositories come back from their file.
  use_settings(settings());
  ASSERT_TRUE(refresh());
  EXPECT_EQ(listing().search, "gemma");
  EXPECT_EQ(listing().repositories, added);
  ASSERT_TRUE(refresh(CatalogQuery{true, std::string(), std::nullopt}));
  EXPECT_EQ(listing().search, std::nullopt);

  // With the token, the gated repository is listed; the token goes to the hub alone.
  auto with_token = settings();
  with_token.hub_token = fakes.token;
  use_settings(with_token);
  const auto opened = refresh();
  ASSERT_TRUE(opened) << api_error_text(opened.error());
  EXPECT_TRUE(offer_of(*opened, "meta--gated-GGUF-Q4_0"));
  for (const auto& request : fakes.releases.requests()) EXPECT_FALSE(request.header("authorization")) << request.target;

  EXPECT_EQ(refresh(CatalogQuery{true, std::nullopt, std::vector<std::string>{"not a repository"}}).error().code,
            "INVALID_CATALOG_QUERY");
}

TEST_F(PublicCatalogTest, EachSourcesFailureSaysWhichAndWhy) {
  // Nothing answers where the release list should.
  auto unreachable = settings();
  unreachable.releases = "http://127.0.0.1:9";
  use_settings(unreachable);
  EXPECT_EQ(refresh().error(), (ApiError{"ENGINE_RELEASES_UNAVAILABLE", 503}));

  use_settings(settings());
  Resource limited{429, R"({"error":"rate limited"})", {{"retry-after", "120"}}};
  fakes.hub.respond_with([limited](const test_support::LoggedRequest&) { return std::optional(limited); });
  const auto refused = refresh();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "HUB_RATE_LIMITED");
  EXPECT_EQ(refused.error().retry_after, 120u);

  fakes.hub.respond_with([](const test_support::LoggedRequest&) { return std::optional(Resource{500, "down"}); });
  EXPECT_EQ(refresh().error().code, "HUB_REFUSED");
  fakes.hub.respond_with([](const test_support::LoggedRequest&) { return std::optional(Resource{200, "<html>"}); });
  EXPECT_EQ(refresh().error().code, "INVALID_HUB_LISTING");

  // Plain http is for this machine only.
  auto remote = settings();
  remote.hub = "http://hub.example";
  use_settings(remote);
  EXPECT_EQ(refresh().error(), (ApiError{"PUBLIC_ADDRESS_REFUSED", 400}));
}

TEST_F(PublicCatalogTest, AReleaseWithoutItsDigestOffersNoEngine) {
  fakes.put_release("b6501", {{"llama-b6501-bin-ubuntu-x64.zip", "archive", false}});
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  ASSERT_EQ(catalog->offers.size(), 1u);
  EXPECT_EQ(catalog->offers[0].kind, "model");
  EXPECT_TRUE(catalog->offers[0].compatible_engines.empty());
  EXPECT_EQ(listing().unavailable,
            (std::vector<std::pair<std::string, std::string>>{{"ggml-org/llama.cpp", "ENGINE_DIGEST_MISSING"}}));
  const auto plan = run_sync(plan_installation(state, catalog->offers[0].id, std::nullopt));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->preview.at("reason"), "ENGINE_OFFER_MISSING");
}

TEST_F(PublicCatalogTest, WithoutTheHubsInformationTheHeadersFirstBytesTell) {
  fakes.put_repository({"Qwen/Qwen2.5-0.5B-Instruct-GGUF", {{"qwen2.5-0.5b-instruct-q4_k_m.gguf", small}}, std::nullopt},
                       true);
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  const Offer* model = offer_of(*catalog, "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->context, 32768u);
  const auto ranged = fakes.files.requests_for(test_support::PublicSourceFakes::file_path(sha256_hex(small)));
  ASSERT_EQ(ranged.size(), 1u);
  EXPECT_EQ(ranged[0].header("range"), "bytes=0-1048575");
}

// The model's files come by the hub's redirection from another host, checked
// against their SHA-256; the engine is unpacked and run once.
TEST_F(PublicCatalogTest, InstallsTheModelAndItsEngineAcrossRedirections) {
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  const Offer engine = catalog->offers[0];
  const Offer model = *offer_of(*catalog, "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M");
  ASSERT_EQ(install(engine), Result<void>{});
  ASSERT_EQ(install(model), Result<void>{});
  const auto now = installed();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].executable, "runtime/llama-server");
  EXPECT_GE(now[0].artifacts.size(), 2u);
  EXPECT_EQ(now[0].sha256, engine.sha256);
  EXPECT_EQ(now[1].context, 32768u);
  EXPECT_EQ(now[1].capabilities, (std::vector<std::string>{"text", "tools"}));
  EXPECT_EQ(run_sync(verify_installed_component(state, now[0])), Result<void>{});
  EXPECT_EQ(run_sync(verify_installed_component(state, now[1])), Result<void>{});
  EXPECT_EQ(fakes.hub.requests_for("/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/qwen2.5-0.5b-instruct-q4_k_m.gguf").size(),
            1u);
}

TEST_F(PublicCatalogTest, ADownloadCutHalfwayResumesWithARange) {
  const auto catalog = refresh();
  ASSERT_TRUE(catalog);
  const Offer model = *offer_of(*catalog, "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M");
  const std::string path = test_support::PublicSourceFakes::file_path(sha256_hex(small));
  Resource cut{200, small};
  cut.cut_after = small.size() / 2;
  fakes.files.put(path, cut);
  EXPECT_EQ(install(model), std::unexpected(ApiError{"DOWNLOAD_FAILED", 503}));
  EXPECT_TRUE(installed().empty());
  fakes.files.put(path, Resource{200, small});
  fakes.files.clear_log();
  EXPECT_EQ(install(model), Result<void>{});
  EXPECT_EQ(fakes.files.requests_for(path).at(0).header("range"), "bytes=" + std::to_string(small.size() / 2) + "-");
}

TEST_F(PublicCatalogTest, ARedirectionOffThisMachineInPlainHttpIsNotFollowed) {
  const auto catalog = refresh();
  ASSERT_TRUE(catalog);
  const Offer model = *offer_of(*catalog, "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M");
  fakes.hub.respond_with([](const test_support::LoggedRequest&) {
    return std::optional(Resource{302, "", {{"location", "http://files.example/cdn/weights"}}});
  });
  EXPECT_EQ(install(model), std::unexpected(ApiError{"PUBLIC_ADDRESS_REFUSED", 400}));
  EXPECT_TRUE(installed().empty());
}

TEST_F(PublicCatalogTest, BytesThatAreNotTheHubsDigestAreNeverInstalled) {
  const auto catalog = refresh();
  ASSERT_TRUE(catalog);
  const Offer model = *offer_of(*catalog, "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M");
  Resource altered{200, small};
  altered.alter_at = 100;
  fakes.files.put(test_support::PublicSourceFakes::file_path(sha256_hex(small)), altered);
  EXPECT_EQ(install(model), std::unexpected(ApiError{"INTEGRITY_FAILED", 400}));
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(fs::exists(data.path() / "models" / model.id));
  EXPECT_FALSE(fs::exists(download_cache_file(*state.paths, model, model.artifacts[0].sha256)));
}

TEST_F(PublicCatalogTest, ASplitFileIsOneOfferOfAllItsParts) {
  const std::string first = test_support::gguf_model_file(8192, "{{ messages }}", std::string(2000, 'a'));
  const std::string second(3000, 'b');
  fakes.put_repository({"big/Model-GGUF",
                        {{"Q8_0/Model-Q8_0-00001-of-00002.gguf", first}, {"Q8_0/Model-Q8_0-00002-of-00002.gguf", second},
                         {"mmproj-Model-f16.gguf", test_support::gguf_model_file(8192, "", "proj")}},
                        8192, "{{ messages }}", 5});
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  const Offer* split = offer_of(*catalog, "big--Model-GGUF-Q8_0");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->artifacts.size(), 3u);
  EXPECT_EQ(split->projector, "mmproj-Model-f16.gguf");
  EXPECT_EQ(split->capabilities, (std::vector<std::string>{"text", "vision"}));
  ASSERT_EQ(install(*split), Result<void>{});
  const fs::path folder = data.path() / "models" / split->id;
  EXPECT_EQ(platform::testing::read_file(folder / "Q8_0/Model-Q8_0-00002-of-00002.gguf"), second);
  EXPECT_TRUE(fs::exists(folder / "mmproj-Model-f16.gguf"));
}

TEST_F(PublicCatalogTest, AGatedRepositorysFilesAskForTheToken) {
  HubRepositoryFixture gated{"meta/gated-GGUF", {{"gated-Q4_0.gguf", small}}, 8192};
  auto with_token = settings();
  with_token.hub_token = fakes.token;
  use_settings(with_token);
  gated.gated = true;
  fakes.put_repository(gated, true);
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  const Offer model = *offer_of(*catalog, "meta--gated-GGUF-Q4_0");
  // The token is withdrawn between the listing and the download.
  auto without = std::make_shared<PublicCatalog>(settings());
  state.public_catalog = without;
  EXPECT_EQ(install(model), std::unexpected(ApiError{"HUB_REPOSITORY_GATED", 403}));
  // With it, the hub's files come from the other host, which never sees the token.
  use_settings(with_token);
  EXPECT_EQ(install(model), Result<void>{});
  for (const auto& request : fakes.files.requests()) EXPECT_FALSE(request.header("authorization")) << request.target;
}

TEST_F(PublicCatalogTest, AnEngineThatCannotRunHereIsRefusedWithItsLine) {
  const std::string loader_line = "llama-server: /lib/x86_64-linux-gnu/libc.so.6: version `GLIBC_2.99' not found";
  fakes.put_release("b6502", {{"llama-b6502-bin-ubuntu-x64.tar.gz",
                               test_support::gzip(test_support::make_tar(
                                   {{"build/bin/llama-server", "#!/bin/sh\ncat >&2 <<'LINE'\n" + loader_line + "\nLINE\nexit 1\n", 0755}}))}});
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  EXPECT_EQ(install(catalog->offers[0]), std::unexpected(ApiError{"ENGINE_CANNOT_RUN", 400}));
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(fs::exists(data.path() / "engines" / catalog->offers[0].id));
  EXPECT_NE(std::string(operation_result().at("engine_output").as_string()).find(loader_line), std::string::npos);
}

}  // namespace
}  // namespace tavrin::testing
