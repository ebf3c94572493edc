// The public catalog source against loopback fakes of the model hub and the
// release list that behave as the services do at their limits: its listing,
// the release list kept and asked rarely, the hub's refusals by what they
// say, what is offered as a chat model, and installations of its offers with
// redirection, resume, the revision listed and the digests checked.
#include "ai-server/catalog/public_catalog.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ai-core/catalog/public_offers.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/admin/installations_api.hpp"
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/catalog/installation.hpp"
#include "ai-server/catalog/installation_capacity.hpp"
#include "ai-server/catalog/installation_task.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/startup/storage.hpp"
#include "test-support/gguf_fixture.hpp"
#include "test-support/public_source_fakes.hpp"
#include "test-support/run_sync.hpp"
#include "test-support/tar_fixture.hpp"
#include "test-support/zip_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace tavrin::server;
using test_support::HubRepositoryFixture;
using test_support::PublicSourceFakes;
using test_support::Resource;

const std::string tools_template = "{%- if tools %}<tools>{{ tools | tojson }}</tools>{%- endif %}";
const std::string qwen_id = "Qwen/Qwen2.5-0.5B-Instruct-GGUF";
const std::string qwen_q4 = "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M";
const std::string revision_a = "0123456789abcdef0123456789abcdef01234567";
const std::string revision_b = "fedcba9876543210fedcba9876543210fedcba98";
constexpr std::uint64_t start_time = 1'750'000'000;
// What the list is asked to say of each repository.
const std::string list_expansions =
    "&expand[]=sha&expand[]=downloads&expand[]=likes&expand[]=tags&expand[]=gated&expand[]=pipeline_tag";
const std::string engine_repository = "ggml-org/llama.cpp";

// Retries at once: a test waits for no back-off.
const DownloadLimits quick{std::chrono::seconds(30), {std::chrono::milliseconds(0), std::chrono::milliseconds(0)},
                           std::chrono::seconds(900)};

class PublicCatalogTest : public ::testing::Test {
 protected:
  PublicCatalogTest() : state(make_test_state(data.path())) {
    state.paths->storage.root = data.path().string();
    EXPECT_TRUE(prepare_storage_root(data.path()));
    state.http_client = std::make_shared<const platform::HttpClient>(*platform::HttpClient::create());
    state.clock = [this] { return now; };
    use_settings(settings());
    small = test_support::gguf_model_file(32768, tools_template, std::string(3000, 'w'));
    fakes.put_release("b6500", {{"llama-b6500-bin-ubuntu-x64.zip", test_support::standin_release_archive(false)},
                                {"llama-b6500-bin-macos-arm64.zip", "mac build"}});
    fakes.put_repository({qwen_id, {{"README.md", "# Qwen"}, {"qwen2.5-0.5b-instruct-q4_k_m.gguf", small}}, 32768, tools_template, 90000});
  }

  PublicSourceSettings settings() const {
    PublicSourceSettings settings;
    settings.hub = fakes.hub_endpoint();
    settings.releases = fakes.releases_url();
    return settings;
  }
  // A new source on the same data directory: the server started again.
  void use_settings(PublicSourceSettings settings) { state.public_catalog = std::make_shared<PublicCatalog>(std::move(settings)); }

  Result<Catalog> refresh(CatalogQuery query = {}) { return run_sync(load_catalog(state, std::move(query))); }
  CatalogListing listing() { return catalog_source(state).listing(); }
  std::optional<Unavailable> unavailable(const std::string& repository) {
    for (auto& entry : listing().unavailable)
      if (entry.repository == repository) return entry;
    return std::nullopt;
  }

  static const Offer* offer_of(const Catalog& catalog, std::string_view id) {
    for (const auto& offer : catalog.offers)
      if (offer.id == id) return &offer;
    return nullptr;
  }

  Result<void> install(const Offer& offer) {
    operation = start_operation(state, "install", offer.id + std::to_string(++attempts), offer.download_bytes).value();
    return run_sync(run_installation(state, operation, offer, quick));
  }
  // The whole operation of a plan, as the installations route runs it: how it ended.
  Operation install_plan(const std::string& offer_id) {
    auto plan = run_sync(plan_installation(state, offer_id, std::nullopt));
    EXPECT_TRUE(plan) << api_error_text(plan.error());
    operation = start_operation(state, "install", offer_id, 1).value();
    run_sync(run_install_operation(state, operation, plan->offers, quick));
    std::lock_guard lock(state.shared->mutex);
    return state.shared->value.operations.at(operation);
  }

  std::vector<Offer> installed() {
    std::lock_guard lock(state.shared->mutex);
    return state.shared->value.installed;
  }

  json::Value operation_result() {
    std::lock_guard lock(state.shared->mutex);
    return state.shared->value.operations.at(operation).result;
  }

  // Small chat repositories the hub lists after Qwen's: "fake/tiny-<i>-GGUF".
  void put_tiny_repositories(int count) {
    for (int i = 0; i < count; ++i)
      fakes.put_repository({"fake/tiny-" + std::to_string(i) + "-GGUF", {{"tiny-Q4_K_M.gguf", small + std::to_string(i)}}, 4096});
  }

  std::vector<std::string> download_files() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(data.path() / "downloads", error))
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    return names;
  }

  platform::testing::TempDir data;
  test_support::PublicSourceFakes fakes;
  AppState state;
  std::uint64_t now = start_time;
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
  const Offer* model = offer_of(*catalog, qwen_q4);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->model_info->quantization, "Q4_K_M");
  EXPECT_EQ(model->context, 32768u);
  EXPECT_EQ(model->capabilities, (std::vector<std::string>{"text", "tools"}));
  EXPECT_EQ(model->compatible_engines, std::vector<std::string>{"llama.cpp-b6500"});
  EXPECT_EQ(model->artifacts.at(0).sha256, sha256_hex(small));
  EXPECT_EQ(model->license, "apache-2.0");
  EXPECT_EQ(model->download_url, fakes.hub_endpoint() + "/" + qwen_id + "/resolve/" + revision_a + "/");
  EXPECT_TRUE(listing().unavailable.empty());

  // The documented list query, by downloads; the model information with its
  // header and gate; the tree recursive, at the commit the information named.
  const auto list = fakes.hub.requests_for("/api/models").at(0);
  EXPECT_EQ(list.target, "/api/models?filter=gguf&sort=downloads&direction=-1&limit=12" + list_expansions);
  EXPECT_NE(fakes.hub.requests_for("/api/models/" + qwen_id).at(0).target.find("expand[]=gated"), std::string::npos);
  EXPECT_EQ(fakes.hub.requests_for("/api/models/" + qwen_id + "/tree/" + revision_a).at(0).target,
            "/api/models/" + qwen_id + "/tree/" + revision_a + "?recursive=true");
  EXPECT_TRUE(fakes.releases.requests_for(PublicSourceFakes::release_path).at(0).header("user-agent"));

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
  // Added by the administrator: one of many pages, one mistyped.
  HubRepositoryFixture paged{"me/paged-GGUF", {{"a.txt", "a"}, {"b.txt", "b"}, {"Q8_0/paged-Q8_0.gguf", small}}, 8192};
  paged.page_size = 2;
  fakes.put_repository(paged, false);

  const std::vector<std::string> added{"me/paged-GGUF", "Qwen/Qwen2.5-0.5B-Instruct-GUFF"};
  const auto catalog = refresh(CatalogQuery{true, std::nullopt, added});
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  // The added first, then the hub's by downloads.
  std::vector<std::string> ids;
  for (const auto& offer : catalog->offers) ids.push_back(offer.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"llama.cpp-b6500", "me--paged-GGUF-Q8_0", qwen_q4, "bartowski--gemma-3-1b-it-GGUF-Q8_0"}));
  EXPECT_EQ(fakes.hub.requests_for("/api/models/me/paged-GGUF/tree/" + revision_a).size(), 2u);
  const CatalogListing seen = listing();
  EXPECT_EQ(seen.repositories, added);
  // The hub says "not found" to a caller without a token as a 401: a name to check, not terms to accept.
  EXPECT_EQ(seen.unavailable, (std::vector<Unavailable>{{"Qwen/Qwen2.5-0.5B-Instruct-GUFF", "HUB_REPOSITORY_NOT_FOUND", {}}}));
  // Kept for the next start.
  EXPECT_NE(platform::testing::read_file(data.path() / "catalog-listing.json").find("me/paged-GGUF"), std::string::npos);

  // The search goes to the hub; the added repositories stay whatever it is, asked for by name.
  fakes.hub.clear_log();
  const auto found = refresh(CatalogQuery{true, std::string(" gemma "), std::nullopt});
  ASSERT_TRUE(found) << api_error_text(found.error());
  EXPECT_EQ(fakes.hub.requests_for("/api/models").at(0).target,
            "/api/models?filter=gguf&sort=downloads&direction=-1&limit=12" + list_expansions + "&search=gemma");
  ids.clear();
  for (const auto& offer : found->offers) ids.push_back(offer.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"llama.cpp-b6500", "me--paged-GGUF-Q8_0", "bartowski--gemma-3-1b-it-GGUF-Q8_0"}));
  EXPECT_EQ(listing().unavailable, (std::vector<Unavailable>{{"Qwen/Qwen2.5-0.5B-Instruct-GUFF", "HUB_REPOSITORY_NOT_FOUND", {}}}));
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

  EXPECT_EQ(refresh(CatalogQuery{true, std::nullopt, std::vector<std::string>{"not a repository"}}).error().code,
            "INVALID_CATALOG_QUERY");
}

// The hub's answers by what they say: a name that is not there, a token it
// refuses, a limit with its own wait, a failure of its own.
TEST_F(PublicCatalogTest, TheHubsRefusalsAreNamedByWhatTheySay) {
  const std::vector<std::string> mistyped{"Qwen/Qwen2.5-0.5B-Instruct-GUFF"};
  // With a token the hub answers the same name 404.
  auto with_token = settings();
  with_token.hub_token = fakes.token;
  use_settings(with_token);
  ASSERT_TRUE(refresh(CatalogQuery{true, std::nullopt, mistyped}));
  EXPECT_EQ(unavailable(mistyped[0])->code, "HUB_REPOSITORY_NOT_FOUND");

  // A stale or mistyped token: the hub refuses every route, and the code names the token.
  auto stale = settings();
  stale.hub_token = "hf_expiredToken";
  use_settings(stale);
  EXPECT_EQ(refresh().error(), (ApiError{"HUB_TOKEN_REFUSED", 503}));
  for (const auto& request : fakes.releases.requests()) EXPECT_FALSE(request.header("authorization")) << request.target;

  // A message that names the token, on one repository's route.
  use_settings(settings());
  fakes.override_hub([](const test_support::LoggedRequest& request) -> std::optional<Resource> {
    if (request.target.starts_with("/api/models/" + qwen_id + "?"))
      return Resource{403, R"({"error":"Your token has expired"})", {{"x-error-message", "Your token has expired"}}};
    return std::nullopt;
  });
  const auto named = refresh(CatalogQuery{true, std::nullopt, std::vector<std::string>{qwen_id}});
  ASSERT_TRUE(named) << api_error_text(named.error());
  EXPECT_EQ(unavailable(qwen_id)->code, "HUB_TOKEN_REFUSED");

  const struct {
    const char* what;
    Resource answer;
    ApiError error;
  } failures[] = {
      {"a limit with its RateLimit header", Resource{429, "slow down", {{"ratelimit", R"("api";r=0;t=217)"}}},
       ApiError{"HUB_RATE_LIMITED", 503, 217}},
      {"a limit with Retry-After", Resource{429, "slow down", {{"retry-after", "120"}, {"ratelimit", R"("api";r=0;t=217)"}}},
       ApiError{"HUB_RATE_LIMITED", 503, 120}},
      {"a failure of its own", Resource{500, "down"}, ApiError{"HUB_REFUSED", 503}},
      {"no listing", Resource{200, "<html>"}, ApiError{"INVALID_HUB_LISTING", 503}},
  };
  // On a server that never listed: nothing to keep, the failure is the answer.
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    fs::remove(data.path() / kept_hub_file);
    use_settings(settings());
    fakes.hub.respond_with([answer = c.answer](const test_support::LoggedRequest&) { return std::optional(answer); });
    const auto refused = refresh();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(refused.error().retry_after, c.error.retry_after);
  }
}

// Asked rarely and kept: its answer and ETag in the data directory, asked
// again conditionally once old, a 304 the same list; its token to it alone.
TEST_F(PublicCatalogTest, TheReleaseListIsAskedRarelyAndConditionally) {
  auto with_token = settings();
  with_token.releases_token = "ghp_fakeTokenOfTheTestReleases";
  use_settings(with_token);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(refresh()) << i;
  EXPECT_EQ(fakes.release_list_requests(), 1u);
  const auto first = fakes.releases.requests_for(PublicSourceFakes::release_path).at(0);
  EXPECT_EQ(first.header("authorization"), "Bearer ghp_fakeTokenOfTheTestReleases");
  EXPECT_FALSE(first.header("if-none-match"));
  for (const auto& request : fakes.hub.requests()) EXPECT_FALSE(request.header("authorization")) << request.target;
  const std::string kept = platform::testing::read_file(data.path() / kept_release_file);
  EXPECT_NE(kept.find("\"etag\": \"W/"), std::string::npos);
  EXPECT_EQ(kept.find("ghp_"), std::string::npos) << "the token is never written";

  // Started again on the same data directory: the kept answer stands.
  use_settings(with_token);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(fakes.release_list_requests(), 1u);

  // Old: asked again with its ETag; the 304 is the same list.
  now += with_token.release_list_age.count();
  const auto again = refresh();
  ASSERT_TRUE(again) << api_error_text(again.error());
  EXPECT_EQ(fakes.release_list_requests(), 2u);
  EXPECT_TRUE(fakes.releases.requests_for(PublicSourceFakes::release_path).at(1).header("if-none-match"));
  EXPECT_EQ(again->offers.at(0).id, "llama.cpp-b6500");
  EXPECT_TRUE(listing().unavailable.empty());
  ASSERT_TRUE(refresh());
  EXPECT_EQ(fakes.release_list_requests(), 2u);

  // The engine's download goes elsewhere, without the token.
  ASSERT_EQ(install(again->offers.at(0)), Result<void>{});
  for (const auto& request : fakes.releases.requests())
    if (!request.target.starts_with("/repos/")) EXPECT_FALSE(request.header("authorization")) << request.target;

  // A pinned release is another list, asked at once.
  auto pinned = with_token;
  pinned.engine_tag = "b6500";
  use_settings(pinned);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(fakes.release_list_requests(), 3u);
}

// Rate-limited from a fresh start: the hub's offers are listed, the engine
// is said to be out of reach until the limit's reset, and nothing asks the
// list before then.
TEST_F(PublicCatalogTest, ARateLimitedReleaseListLeavesTheHubsOffersListed) {
  const std::uint64_t reset = start_time + 3000;
  fakes.limit_releases(reset);
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  const Offer* model = offer_of(*catalog, qwen_q4);
  ASSERT_TRUE(model);
  EXPECT_EQ(catalog->offers.size(), 1u);
  EXPECT_EQ(unavailable(engine_repository), (Unavailable{engine_repository, "ENGINE_RELEASES_RATE_LIMITED", reset}));
  const auto plan = run_sync(plan_installation(state, qwen_q4, std::nullopt));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->preview.at("reason"), "ENGINE_OFFER_MISSING");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(refresh());
  // Started again within the hour: the limit is kept too.
  use_settings(settings());
  ASSERT_TRUE(refresh());
  EXPECT_EQ(fakes.release_list_requests(), 1u);

  // Past the reset, the list answers again.
  fakes.unlimit_releases();
  now = reset;
  const auto later = refresh();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->offers.at(0).id, "llama.cpp-b6500");
  EXPECT_FALSE(unavailable(engine_repository));
  EXPECT_EQ(fakes.release_list_requests(), 2u);
}

// Rate-limited after an engine was installed: the hub's next model installs
// on it, or on the release kept when there is one.
TEST_F(PublicCatalogTest, WithTheReleaseListOutTheModelsInstallOnWhatIsHere) {
  ASSERT_TRUE(refresh());
  ASSERT_EQ(install_plan(qwen_q4).status, "completed");
  fakes.put_repository({"bartowski/gemma-3-1b-it-GGUF", {{"gemma-3-1b-it-Q8_0.gguf", small}}, 32768});
  const std::string gemma_offer = "bartowski--gemma-3-1b-it-GGUF-Q8_0";
  fakes.limit_releases(start_time + 7 * 3600);

  // The kept release, once old, is asked for again: refused, it is still offered.
  now += settings().release_list_age.count();
  const auto kept = refresh();
  ASSERT_TRUE(kept) << api_error_text(kept.error());
  EXPECT_EQ(kept->offers.at(0).id, "llama.cpp-b6500");
  EXPECT_EQ(unavailable(engine_repository)->code, "ENGINE_RELEASES_RATE_LIMITED");

  // Without the kept file, a new start lists the installed engine for the hub's models.
  fs::remove(data.path() / kept_release_file);
  use_settings(settings());
  const auto catalog = refresh();
  ASSERT_TRUE(catalog);
  EXPECT_EQ(offer_of(*catalog, gemma_offer)->compatible_engines, std::vector<std::string>{"llama.cpp-b6500"});
  const auto plan = run_sync(plan_installation(state, gemma_offer, std::nullopt));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->preview.at("engine_reused"), true);
  EXPECT_EQ(plan->preview.at("can_install"), true);
  ASSERT_EQ(install_plan(gemma_offer).status, "completed");
  EXPECT_EQ(installed().size(), 3u);
}

TEST_F(PublicCatalogTest, AReleaseWithoutItsDigestOffersNoEngine) {
  fakes.put_release("b6501", {{"llama-b6501-bin-ubuntu-x64.zip", "archive", false}});
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  ASSERT_EQ(catalog->offers.size(), 1u);
  EXPECT_EQ(catalog->offers[0].kind, "model");
  EXPECT_TRUE(catalog->offers[0].compatible_engines.empty());
  EXPECT_EQ(listing().unavailable, (std::vector<Unavailable>{{engine_repository, "ENGINE_DIGEST_MISSING", {}}}));
  const auto plan = run_sync(plan_installation(state, catalog->offers[0].id, std::nullopt));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->preview.at("reason"), "ENGINE_OFFER_MISSING");
}

TEST_F(PublicCatalogTest, WithoutTheHubsInformationTheHeadersFirstBytesTellOnce) {
  fakes.put_repository({qwen_id, {{"qwen2.5-0.5b-instruct-q4_k_m.gguf", small}}, std::nullopt}, true);
  for (int i = 0; i < 3; ++i) {
    const auto catalog = refresh();
    ASSERT_TRUE(catalog) << api_error_text(catalog.error());
    const Offer* model = offer_of(*catalog, qwen_q4);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->context, 32768u);
  }
  // Read once, at the listed revision, and kept with the listing.
  const auto ranged = fakes.files.requests_for(PublicSourceFakes::file_path(sha256_hex(small)));
  ASSERT_EQ(ranged.size(), 1u);
  EXPECT_EQ(ranged[0].header("range"), "bytes=0-1048575");
  EXPECT_EQ(fakes.hub.requests_for("/" + qwen_id + "/resolve/" + revision_a + "/qwen2.5-0.5b-instruct-q4_k_m.gguf").size(), 1u);
}

// A GGUF file whose header says more than the architecture: an embedding's pooling.
std::string pooled_file(const std::string& architecture, const std::string& weights) {
  namespace gguf = testing::gguf;
  return gguf::header({{"general.architecture", gguf::str(architecture)},
                       {architecture + ".context_length", gguf::u32(32768)},
                       {architecture + ".pooling_type", gguf::u32(3)},
                       {"tokenizer.ggml.tokens", gguf::strings({"<s>", "</s>"})}}) +
         weights;
}

HubRepositoryFixture repository_of(const std::string& id, const std::string& file, const std::string& content,
                                   const std::string& architecture, std::optional<std::uint64_t> context = 8192) {
  HubRepositoryFixture repository{id, {{file, content}}, context, tools_template, 5000};
  repository.architecture = architecture;
  return repository;
}

// Every chat model the engine runs is offered, a name never seen among them;
// what is known to be no chat model is not, by the hub's information, its
// task, or its first file's header, each with what said so.
TEST_F(PublicCatalogTest, EveryChatModelIsOfferedAndWhatIsNotIsSaidWhy) {
  const std::vector<std::pair<std::string, std::string>> chat{
      {"Qwen/Qwen3-VL-2B-Instruct-GGUF", "qwen3vl"}, {"unsloth/Qwen3.5-4B-GGUF", "qwen35"},
      {"ggml-org/gemma-4-E2B-it-GGUF", "gemma4"}, {"future/Llama-7-Omni-GGUF", "llama7-omni"}};
  for (const auto& [id, architecture] : chat)
    fakes.put_repository(repository_of(id, "model-Q4_K_M.gguf", test_support::gguf_model_file(8192, tools_template, id, architecture),
                                       architecture));
  fakes.put_repository(repository_of("city96/FLUX.1-dev-gguf", "flux1-dev-Q4_0.gguf",
                                     test_support::gguf_model_file(0, "", "f", "flux"), "flux", std::nullopt));
  // The hub read no header of these: their first bytes tell.
  fakes.put_repository(repository_of("someone/FLUX.1-schnell-gguf", "flux1-schnell-Q8_0.gguf",
                                     test_support::gguf_model_file(0, "", "s", "flux"), "", std::nullopt));
  fakes.put_repository(repository_of("nomic-ai/nomic-embed-text-v1.5-GGUF", "nomic-embed-text-v1.5.Q8_0.gguf",
                                     test_support::gguf_model_file(2048, "", "e", "nomic-bert"), "", std::nullopt));
  fakes.put_repository(repository_of("someone/Qwen3-Reranker-GGUF", "reranker-Q8_0.gguf", pooled_file("qwen3", "r"), "",
                                     std::nullopt));
  fakes.put_repository(repository_of("openai/clip-vit-large-GGUF", "clip-vit-large-f16.gguf",
                                     test_support::gguf_model_file(77, "", "c", "clip"), "clip"));
  HubRepositoryFixture embedding = repository_of("Qwen/Qwen3-Embedding-0.6B-GGUF", "Qwen3-Embedding-0.6B-Q8_0.gguf",
                                                 pooled_file("qwen3", "q"), "qwen3", 32768);
  embedding.pipeline_tag = "feature-extraction";
  embedding.tags = {"gguf", "sentence-transformers", "feature-extraction"};
  fakes.put_repository(embedding);

  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  for (const auto& [id, architecture] : chat) {
    SCOPED_TRACE(id);
    const Offer* offer = offer_of(*catalog, hub_offer_id(id, "Q4_K_M"));
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->context, 8192u) << "checked by the hub's reading of its header";
    EXPECT_FALSE(unavailable(id));
  }
  const struct {
    const char* repository;
    const char* detail;
  } refused[] = {
      {"city96/FLUX.1-dev-gguf", "flux"},
      {"someone/FLUX.1-schnell-gguf", "flux"},
      {"openai/clip-vit-large-GGUF", "clip"},
      {"nomic-ai/nomic-embed-text-v1.5-GGUF", "nomic-bert"},
      {"Qwen/Qwen3-Embedding-0.6B-GGUF", "feature-extraction"},
      {"someone/Qwen3-Reranker-GGUF", "qwen3.pooling_type"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.repository);
    EXPECT_EQ(unavailable(c.repository), (Unavailable{c.repository, "MODEL_NOT_CHAT", {}, std::string(c.detail)}));
    for (const auto& offer : catalog->offers) EXPECT_NE(offer.model_info ? offer.model_info->model_id : "", c.repository);
  }
  std::size_t models = 0;
  for (const auto& offer : catalog->offers) models += offer.kind == "model";
  EXPECT_EQ(models, chat.size() + 1) << "the four and Qwen2.5";
  // Judged by the hub's information, an image model's files are not even listed.
  EXPECT_TRUE(fakes.hub.requests_for("/api/models/city96/FLUX.1-dev-gguf/tree/" + revision_a).empty());

  // Offered, each installs and is served on the engine.
  for (const auto& [id, architecture] : chat) EXPECT_EQ(install_plan(hub_offer_id(id, "Q4_K_M")).status, "completed") << id;
  EXPECT_EQ(installed().size(), chat.size() + 1);
}

// An embedding the hub does not call one, whose header says so only past the
// first bytes read: refused by its downloaded header, nothing of it installed.
TEST_F(PublicCatalogTest, AnEmbeddingFoundOnlyInItsDownloadIsRefused) {
  fakes.put_repository(repository_of("someone/Embedder-GGUF", "embedder-Q8_0.gguf", pooled_file("qwen3", std::string(100, 'x')),
                                     "qwen3", 32768));
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  const std::string id = hub_offer_id("someone/Embedder-GGUF", "Q8_0");
  ASSERT_TRUE(offer_of(*catalog, id));
  const Operation refused = install_plan(id);
  EXPECT_EQ(refused.error, "MODEL_NOT_CHAT");
  EXPECT_EQ(installed().size(), 1u) << "its engine alone";
  EXPECT_FALSE(fs::exists(data.path() / "models" / id));
}

// The first bytes of a file the hub read no header of cannot be had: no
// offer, said unchecked with why, and read again (those bytes alone) by the
// next refresh. An image model is never downloaded whole to find it out.
TEST_F(PublicCatalogTest, AFailedFirstBytesReadGivesNoCheckedOffer) {
  const std::string flux = test_support::gguf_model_file(0, "", std::string(2 << 20, 'f'), "flux");
  const std::string id = "someone/FLUX.1-schnell-gguf";
  fakes.put_repository(repository_of(id, "flux1-schnell-Q8_0.gguf", flux, "", std::nullopt));
  const std::string bytes = PublicSourceFakes::file_path(sha256_hex(flux));
  fakes.files.put(bytes, Resource{503, "busy"});
  const auto first = refresh();
  ASSERT_TRUE(first) << api_error_text(first.error());
  for (const auto& offer : first->offers) EXPECT_NE(offer.model_info ? offer.model_info->model_id : "", id);
  EXPECT_EQ(unavailable(id), (Unavailable{id, "MODEL_UNCHECKED", {}, std::string("HUB_REFUSED")}));
  EXPECT_TRUE(offer_of(*first, qwen_q4)) << "the others stay offered";

  fakes.files.put(bytes, Resource{200, flux, {{"accept-ranges", "bytes"}}});
  fakes.hub.clear_log();
  ASSERT_TRUE(refresh());
  EXPECT_EQ(unavailable(id), (Unavailable{id, "MODEL_NOT_CHAT", {}, std::string("flux")}));
  EXPECT_TRUE(fakes.hub.requests_for("/api/models/" + id + "/tree/" + revision_a).empty()) << "its files were kept";
  for (const auto& request : fakes.files.requests_for(bytes)) EXPECT_EQ(request.header("range"), "bytes=0-1048575");
}

// The hub's requests of a refresh, by kind.
struct HubAsks {
  std::size_t lists = 0, informations = 0, trees = 0, files = 0;
  friend bool operator==(const HubAsks&, const HubAsks&) = default;
  friend std::ostream& operator<<(std::ostream& out, const HubAsks& asks) {
    return out << asks.lists << " lists, " << asks.informations << " informations, " << asks.trees << " trees, " << asks.files
               << " files";
  }
};

HubAsks hub_asks(const PublicSourceFakes& fakes) {
  HubAsks asks;
  for (const auto& request : fakes.hub.requests()) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (path == "/api/models") ++asks.lists;
    else if (path.find("/tree/") != std::string::npos) ++asks.trees;
    else if (path.starts_with("/api/models/")) ++asks.informations;
    else ++asks.files;
  }
  return asks;
}

// One of 12 listed repositories failing on its tree, an added one of more
// files than the server reads: each named with its reason, every other offer
// listed, and so after a restart; the hub's list failing keeps the last one.
TEST_F(PublicCatalogTest, ARepositoryFailsAlone) {
  put_tiny_repositories(11);
  HubRepositoryFixture huge{"me/huge-GGUF", {{"huge-Q8_0.gguf", small + "h"}}, 4096};
  for (int i = 0; i < 21'000; ++i) huge.files.push_back({"shards/" + std::to_string(i) + ".txt", "s"});
  huge.page_size = 1000;
  fakes.put_repository(huge, false);
  const std::string broken = "fake/tiny-3-GGUF";
  fakes.override_hub([&](const test_support::LoggedRequest& request) -> std::optional<Resource> {
    if (request.target.starts_with("/api/models/" + broken + "/tree/")) return Resource{500, "Internal Server Error"};
    return std::nullopt;
  });
  const auto expect_the_rest = [&](const Result<Catalog>& catalog) {
    ASSERT_TRUE(catalog) << api_error_text(catalog.error());
    std::size_t models = 0;
    for (const auto& offer : catalog->offers) models += offer.kind == "model";
    EXPECT_EQ(models, 11u);
    EXPECT_FALSE(offer_of(*catalog, hub_offer_id(broken, "Q4_K_M")));
    EXPECT_EQ(unavailable(broken), (Unavailable{broken, "HUB_REFUSED", {}, {}}));
    EXPECT_EQ(unavailable(huge.id), (Unavailable{huge.id, "HUB_REPOSITORY_TOO_LARGE", {}, {}}));
  };
  expect_the_rest(refresh(CatalogQuery{true, std::nullopt, std::vector<std::string>{huge.id}}));
  EXPECT_EQ(fakes.hub.requests_for("/api/models/" + huge.id + "/tree/" + revision_a).size(), 20u);

  // Started again: the same listing, and the revision found too large not read again.
  use_settings(settings());
  fakes.hub.clear_log();
  expect_the_rest(refresh());
  EXPECT_TRUE(fakes.hub.requests_for("/api/models/" + huge.id + "/tree/" + revision_a).empty());
  EXPECT_EQ(fakes.hub.requests_for("/api/models/" + broken + "/tree/" + revision_a).size(), 1u) << "a failure is asked again";

  // The hub's list failing: the last one is listed from what is kept, and nothing else is asked.
  fakes.override_hub([](const test_support::LoggedRequest& request) -> std::optional<Resource> {
    if (request.target.starts_with("/api/models?")) return Resource{502, "Bad Gateway"};
    return std::nullopt;
  });
  fakes.hub.clear_log();
  now += 60;
  const auto kept = refresh();
  ASSERT_TRUE(kept) << api_error_text(kept.error());
  EXPECT_EQ(listing().hub_list, (ListFailure{"HUB_REFUSED", std::nullopt, start_time}));
  EXPECT_EQ(hub_asks(fakes), (HubAsks{1, 0, 0, 0}));
  EXPECT_TRUE(offer_of(*kept, qwen_q4));
  EXPECT_EQ(unavailable(huge.id)->code, "HUB_REPOSITORY_TOO_LARGE");
  // Another search has no list kept: its failure is the answer.
  EXPECT_EQ(refresh(CatalogQuery{true, std::string("gemma"), std::nullopt}).error(), (ApiError{"HUB_REFUSED", 503}));
}

// A second refresh with nothing new asks the list and the added repositories'
// information, no tree; a new revision is read again alone; two refreshes at
// once cost one.
TEST_F(PublicCatalogTest, TheHubIsAskedForWhatChanged) {
  put_tiny_repositories(11);
  const std::vector<std::string> added{"me/one-GGUF", "me/two-GGUF"};
  for (const auto& id : added) fakes.put_repository({id, {{"w-Q8_0.gguf", small + id}}, 4096}, false);
  const auto first = refresh(CatalogQuery{true, std::nullopt, added});
  ASSERT_TRUE(first) << api_error_text(first.error());
  EXPECT_EQ(hub_asks(fakes), (HubAsks{1, 14, 14, 0}));

  fakes.hub.clear_log();
  const auto second = refresh();
  ASSERT_TRUE(second) << api_error_text(second.error());
  EXPECT_EQ(second->offers.size(), first->offers.size());
  EXPECT_EQ(hub_asks(fakes), (HubAsks{1, 2, 0, 0})) << "the list names the revision of those it lists";

  HubRepositoryFixture changed{"fake/tiny-5-GGUF", {{"tiny-Q8_0.gguf", small + "new"}}, 4096};
  changed.revision = revision_b;
  fakes.put_repository(changed);
  fakes.hub.clear_log();
  const auto third = refresh();
  ASSERT_TRUE(third);
  EXPECT_TRUE(offer_of(*third, "fake--tiny-5-GGUF-Q8_0"));
  EXPECT_EQ(hub_asks(fakes), (HubAsks{1, 3, 1, 0}));

  // Two at once from a cold start (the console and the command, say): one refresh's requests, one answer.
  fs::remove(data.path() / kept_hub_file);
  use_settings(settings());
  fakes.hub.clear_log();
  fakes.hub.delay_answers(std::chrono::milliseconds(20));
  boost::asio::io_context io;
  auto a = boost::asio::co_spawn(io, load_catalog(state, {}), boost::asio::use_future);
  auto b = boost::asio::co_spawn(io, load_catalog(state, {}), boost::asio::use_future);
  io.run();
  const auto joined_a = a.get(), joined_b = b.get();
  ASSERT_TRUE(joined_a && joined_b);
  EXPECT_EQ(json::write_compact(catalog_to_json_value(*joined_a)), json::write_compact(catalog_to_json_value(*joined_b)));
  EXPECT_EQ(hub_asks(fakes), (HubAsks{1, 14, 14, 0}));
}

// A limit the hub names is waited out, across a restart: no request until its
// reset, the listing kept meanwhile and saying so.
TEST_F(PublicCatalogTest, AHubLimitIsWaitedOut) {
  const std::vector<std::string> added{"me/one-GGUF"};
  fakes.put_repository({added[0], {{"w-Q8_0.gguf", small + "1"}}, 4096}, false);
  ASSERT_TRUE(refresh(CatalogQuery{true, std::nullopt, added}));
  // Limited while an added repository's information is asked: what is kept of it stands.
  fakes.override_hub([](const test_support::LoggedRequest& request) -> std::optional<Resource> {
    if (request.target.starts_with("/api/models/me/one-GGUF?"))
      return Resource{429, "Too Many Requests", {{"ratelimit", R"("api";r=0;t=300)"}, {"ratelimit-policy", R"("fixed window";"api";q=500;w=300)"}}};
    return std::nullopt;
  });
  fakes.hub.clear_log();
  const auto limited = refresh();
  ASSERT_TRUE(limited) << api_error_text(limited.error());
  EXPECT_TRUE(offer_of(*limited, "me--one-GGUF-Q8_0"));
  EXPECT_TRUE(offer_of(*limited, qwen_q4));
  EXPECT_EQ(hub_asks(fakes), (HubAsks{1, 1, 0, 0}));

  fakes.hub.clear_log();
  for (int i = 0; i < 5; ++i) {
    now += 10;
    const auto waiting = refresh();
    ASSERT_TRUE(waiting) << api_error_text(waiting.error());
    EXPECT_TRUE(offer_of(*waiting, "me--one-GGUF-Q8_0"));
    EXPECT_EQ(listing().hub_list, (ListFailure{"HUB_RATE_LIMITED", start_time + 300, start_time}));
  }
  use_settings(settings());
  ASSERT_TRUE(refresh());
  EXPECT_EQ(hub_asks(fakes), (HubAsks{})) << "not asked before the reset";
  // The kept listing has its search: another one waits too, and says when to come back.
  const auto other = refresh(CatalogQuery{true, std::string("gemma"), std::nullopt});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), (ApiError{"HUB_RATE_LIMITED", 503, start_time + 300 - now}));
  ASSERT_TRUE(refresh(CatalogQuery{true, std::string(), std::nullopt}));

  fakes.override_hub(nullptr);
  now = start_time + 300;
  const auto after = refresh();
  ASSERT_TRUE(after);
  EXPECT_FALSE(listing().hub_list);
  EXPECT_EQ(hub_asks(fakes), (HubAsks{1, 1, 0, 0}));
}

// GitHub's 401 "Bad credentials" to GITHUB_TOKEN: named, and not sent again
// until the token changes, whatever the time; the hub's offers stay listed.
TEST_F(PublicCatalogTest, ARefusedGithubTokenIsNamedAndNotSentAgain) {
  auto revoked = settings();
  revoked.releases_token = "ghp_revokedTokenOfTheTestReleases";
  fakes.revoke_release_token(revoked.releases_token);
  use_settings(revoked);
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  EXPECT_TRUE(offer_of(*catalog, qwen_q4));
  EXPECT_EQ(unavailable(engine_repository), (Unavailable{engine_repository, "ENGINE_RELEASES_TOKEN_REFUSED", {}, {}}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(refresh());
  now += 10 * settings().release_list_age.count();
  use_settings(revoked);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(fakes.release_list_requests(), 1u);
  EXPECT_EQ(platform::testing::read_file(data.path() / kept_release_file).find("ghp_"), std::string::npos);

  auto renewed = settings();
  renewed.releases_token = "ghp_newTokenOfTheTestReleases";
  use_settings(renewed);
  const auto fixed = refresh();
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->offers.at(0).id, "llama.cpp-b6500");
  EXPECT_FALSE(unavailable(engine_repository));
  EXPECT_EQ(fakes.release_list_requests(), 2u);
}

// The 33rd added repository is refused by a code of its own; what was kept is not touched.
TEST_F(PublicCatalogTest, AtMost32AddedRepositories) {
  std::vector<std::string> added;
  for (int i = 0; i < 32; ++i) added.push_back("me/repository-" + std::to_string(i));
  ASSERT_TRUE(refresh(CatalogQuery{true, std::nullopt, added}));
  added.push_back("me/repository-32");
  EXPECT_EQ(refresh(CatalogQuery{true, std::nullopt, added}).error(), (ApiError{"CATALOG_REPOSITORY_LIMIT", 409}));
  EXPECT_EQ(listing().repositories.size(), 32u);
  EXPECT_EQ(platform::testing::read_file(data.path() / "catalog-listing.json").find("repository-32"), std::string::npos);
}

// A 17.4 MB model on a 30 MB volume: its download is linked into place, so the
// budget is one copy and the reserves, and it installs. Where no link can be
// made the plan says two copies, and that they do not fit.
TEST_F(PublicCatalogTest, AModelNeedsTheRoomItTakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "a tmpfs of its own is mounted by root alone";
  const auto catalog = refresh();
  ASSERT_TRUE(catalog);
  const Offer engine = catalog->offers.at(0);
  ASSERT_EQ(install(engine), Result<void>{});
  const fs::path small_disk = data.path() / "small";
  fs::create_directories(small_disk);
  ASSERT_EQ(::mount("tmpfs", small_disk.c_str(), "tmpfs", 0, "size=30000000,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small_disk};
  auto root = prepare_storage_root(small_disk / "components");
  ASSERT_TRUE(root);
  {
    std::unique_lock lock(state.paths->storage_lock);
    state.paths->storage.locations[component_location_key(engine)] = state.paths->storage.root;
    state.paths->storage.root = root->string();
  }
  const std::string weights = test_support::gguf_model_file(32768, tools_template, std::string(17'400'000, 'w'));
  fakes.put_repository({"me/Seventeen-GGUF", {{"seventeen-Q4_K_M.gguf", weights}}, 32768}, false);
  ASSERT_TRUE(refresh(CatalogQuery{true, std::nullopt, std::vector<std::string>{"me/Seventeen-GGUF"}}));
  const std::string id = "me--Seventeen-GGUF-Q4_K_M";
  const std::uint64_t reserves = capacity_component_reserve + capacity_artifact_reserve;

  const auto system = state.volumes;
  auto without_links = *system;
  without_links.hard_link = nullptr;
  state.volumes = std::make_shared<const platform::VolumeProbe>(without_links);
  const auto copied = run_sync(plan_installation(state, id, std::nullopt));
  ASSERT_TRUE(copied) << api_error_text(copied.error());
  EXPECT_EQ(copied->preview.at("reason"), "INSTALLATION_SPACE_REQUIRED");
  EXPECT_EQ(copied->preview.at("capacity").at("assessment_basis"), "copied_download");
  EXPECT_EQ(copied->preview.at("capacity").at("required_peak_additional_bytes"), 2 * weights.size() + reserves);

  state.volumes = system;
  const auto linked = run_sync(plan_installation(state, id, std::nullopt));
  ASSERT_TRUE(linked) << api_error_text(linked.error());
  EXPECT_EQ(linked->preview.at("can_install"), true) << json::write_compact(linked->preview);
  EXPECT_EQ(linked->preview.at("engine_reused"), true);
  EXPECT_EQ(linked->preview.at("capacity").at("assessment_basis"), "linked_download");
  EXPECT_EQ(linked->preview.at("capacity").at("required_peak_additional_bytes"), weights.size() + reserves);
  ASSERT_EQ(install_plan(id).status, "completed");
  EXPECT_EQ(fs::file_size(*root / "models" / id / "seventeen-Q4_K_M.gguf"), weights.size());
  EXPECT_TRUE(fs::is_empty(*root / "downloads"));
}

// 12 repositories at 100 ms an answer: their requests a few at a time, over
// connections kept, not 26 in a row on new ones.
TEST_F(PublicCatalogTest, ARefreshAsksAFewAtATimeOverReusedConnections) {
  put_tiny_repositories(11);
  fakes.hub.delay_answers(std::chrono::milliseconds(100));
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  EXPECT_EQ(catalog->offers.size(), 13u);
  EXPECT_EQ(fakes.hub.requests().size(), 25u);
  const std::size_t at_once = settings().requests_at_once;
  EXPECT_GT(fakes.hub.most_at_once(), 1u);
  EXPECT_LE(fakes.hub.most_at_once(), at_once);
  // One connection per request in flight at most, and one for the list beside the release list.
  EXPECT_LE(fakes.hub.connections(), at_once + 1);
}

// The model's files come by the hub's redirection from another host, checked
// against their SHA-256; the engine is unpacked and run once. Installed, no
// second copy of either stays in the downloads folder.
TEST_F(PublicCatalogTest, InstallsTheModelAndItsEngineAcrossRedirections) {
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  const Offer engine = catalog->offers[0];
  const Offer model = *offer_of(*catalog, qwen_q4);
  ASSERT_EQ(install(engine), Result<void>{});
  ASSERT_EQ(install(model), Result<void>{});
  const auto now_installed = installed();
  ASSERT_EQ(now_installed.size(), 2u);
  EXPECT_EQ(now_installed[0].executable, "runtime/llama-server");
  EXPECT_GE(now_installed[0].artifacts.size(), 2u);
  EXPECT_EQ(now_installed[0].sha256, engine.sha256);
  EXPECT_EQ(now_installed[1].context, 32768u);
  EXPECT_EQ(now_installed[1].capabilities, (std::vector<std::string>{"text", "tools"}));
  EXPECT_EQ(run_sync(verify_installed_component(state, now_installed[0])), Result<void>{});
  EXPECT_EQ(run_sync(verify_installed_component(state, now_installed[1])), Result<void>{});
  EXPECT_EQ(fakes.hub.requests_for("/" + qwen_id + "/resolve/" + revision_a + "/qwen2.5-0.5b-instruct-q4_k_m.gguf").size(), 1u);
  EXPECT_EQ(download_files(), std::vector<std::string>{});
}

// A connection cut after a third of the file, once: the installation asks
// for the rest itself and completes.
TEST_F(PublicCatalogTest, ACutOnceIsResumedByTheInstallationItself) {
  const auto catalog = refresh();
  ASSERT_TRUE(catalog);
  const Offer model = *offer_of(*catalog, qwen_q4);
  const std::string path = PublicSourceFakes::file_path(sha256_hex(small));
  fakes.files.cut_next(path, small.size() / 3);
  EXPECT_EQ(install(model), Result<void>{});
  const auto fetched = fakes.files.requests_for(path);
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_FALSE(fetched[0].header("range"));
  EXPECT_EQ(fetched[1].header("range"), "bytes=" + std::to_string(small.size() / 3) + "-");
  EXPECT_EQ(installed().size(), 1u);
}

// Listed at one commit, the repository changed before the download: the
// listed commit is what comes. Its offer gone, a part of the old files goes too.
TEST_F(PublicCatalogTest, TheRevisionListedIsTheOneDownloaded) {
  const auto catalog = refresh();
  ASSERT_TRUE(catalog);
  const Offer model = *offer_of(*catalog, qwen_q4);
  const std::string newer = test_support::gguf_model_file(32768, tools_template, std::string(5000, 'n'));
  HubRepositoryFixture changed{qwen_id, {{"qwen2.5-0.5b-instruct-q4_k_m.gguf", newer}}, 32768, tools_template, 90000};
  changed.revision = revision_b;
  fakes.put_repository(changed);
  ASSERT_EQ(install(model), Result<void>{});
  EXPECT_EQ(platform::testing::read_file(data.path() / "models" / qwen_q4 / "qwen2.5-0.5b-instruct-q4_k_m.gguf"), small);

  // A download of the listed files cut short, then a listing at the new
  // commit: the part of files no offer has any more is removed.
  std::error_code ignored;
  fs::remove_all(data.path() / "models" / qwen_q4, ignored);
  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed.clear();
  }
  const fs::path part = download_cache_file(*state.paths, model, model.artifacts[0].sha256);
  platform::testing::write_file(part, small.substr(0, 100));
  const auto relisted = refresh();
  ASSERT_TRUE(relisted);
  EXPECT_EQ(offer_of(*relisted, qwen_q4)->artifacts[0].sha256, sha256_hex(newer));
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(PublicCatalogTest, ARedirectionOffThisMachineInPlainHttpIsNotFollowed) {
  const auto catalog = refresh();
  ASSERT_TRUE(catalog);
  const Offer model = *offer_of(*catalog, qwen_q4);
  fakes.hub.respond_with([](const test_support::LoggedRequest&) {
    return std::optional(Resource{302, "", {{"location", "http://127.attacker.example/cdn/weights"}}});
  });
  EXPECT_EQ(install(model), std::unexpected(ApiError{"PUBLIC_ADDRESS_REFUSED", 400}));
  EXPECT_TRUE(installed().empty());
}

TEST(PublicSourceAddress, PlainHttpOnlyForALoopbackAddress) {
  for (const char* taken : {"http://127.0.0.1:8080/", "http://127.1.2.3/x", "http://127.1/", "http://[::1]:9/",
                            "http://[0:0:0:0:0:0:0:1]/", "http://localhost:32180/", "https://hub.example/",
                            "https://127.attacker.example/"})
    EXPECT_TRUE(public_source_address(taken)) << taken;
  for (const char* refused : {"http://127.attacker.example/", "http://127.0.0.1.example/", "http://localhost.example/",
                              "http://10.0.0.1/", "http://[::ffff:127.0.0.1]/", "http://128.0.0.1/", "http://hub.example/",
                              "https://user@hub.example/", "https://hub.example/#x", "ftp://127.0.0.1/"})
    EXPECT_EQ(public_source_address(refused).error(), (ApiError{"PUBLIC_ADDRESS_REFUSED", 400})) << refused;
}

TEST_F(PublicCatalogTest, BytesThatAreNotTheHubsDigestAreNeverInstalled) {
  const auto catalog = refresh();
  ASSERT_TRUE(catalog);
  const Offer model = *offer_of(*catalog, qwen_q4);
  Resource altered{200, small};
  altered.alter_at = 100;
  fakes.files.put(PublicSourceFakes::file_path(sha256_hex(small)), altered);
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

// Gated on the hub: listed and marked so before any download; installing it
// without the hub's leave fetches nothing, its engine neither.
TEST_F(PublicCatalogTest, AGatedRepositoryIsMarkedAndFetchesNothingUntilTheHubLetsIt) {
  HubRepositoryFixture gated{"meta/gated-GGUF", {{"gated-Q4_0.gguf", small + "g"}}, 8192};
  gated.gated = "manual";
  fakes.put_repository(gated, true);
  const auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  const Offer* model = offer_of(*catalog, "meta--gated-GGUF-Q4_0");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->gated, "manual");
  EXPECT_FALSE(offer_of(*catalog, qwen_q4)->gated);

  fakes.files.clear_log();
  fakes.releases.clear_log();
  const Operation refused = install_plan(model->id);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.error, "HUB_REPOSITORY_GATED");
  EXPECT_TRUE(fakes.files.requests().empty());
  EXPECT_TRUE(fakes.releases.requests().empty()) << "not even the engine";
  EXPECT_EQ(download_files(), std::vector<std::string>{});
  EXPECT_TRUE(installed().empty());

  // With a token of an account the hub lets in, it installs; the other host never sees the token.
  auto with_token = settings();
  with_token.hub_token = fakes.token;
  use_settings(with_token);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(install_plan(model->id).status, "completed");
  for (const auto& request : fakes.files.requests()) EXPECT_FALSE(request.header("authorization")) << request.target;
  // The token withdrawn between the listing and the download: the download says what the hub said.
  state.public_catalog = std::make_shared<PublicCatalog>(settings());
  fakes.put_repository({"meta/gated2-GGUF", {{"gated2-Q4_0.gguf", small + "2"}}, 8192, "", 1, "x", 0, "manual"});
  const auto second = refresh();
  ASSERT_TRUE(second);
  EXPECT_EQ(install(*offer_of(*second, "meta--gated2-GGUF-Q4_0")), std::unexpected(ApiError{"HUB_REPOSITORY_GATED", 403}));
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
  // The archive is the one published: another download would bring the same.
  EXPECT_EQ(download_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin::testing
