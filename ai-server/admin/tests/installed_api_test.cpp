// The installed list and the removal of components, over loopback HTTP.
#include "ai-server/admin/tests/admin_fixture.hpp"

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/cpu_allowance.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/jobs/component_references.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// Checks the list of installed components and their removal over HTTP, with components planted
// directly instead of being downloaded. The helper install writes a component's folder and adds
// its offer to the shared list, and install_three builds the usual mix: a model with its engine, a
// model whose engine is absent, and an idle engine. The removal tests then compare what has to
// agree afterwards, namely the shared state, the component's folder and the saved settings,
// profiles and storage layout. Locks on the shared state are let go before a route is called,
// since the server works on the same state.
Offer engine_offer(std::string id) {
  Offer engine;
  engine.id = std::move(id);
  engine.kind = "engine";
  engine.name = engine.id;
  engine.platform = "linux";
  engine.distribution = std::string(engine_distribution);
  engine.executable = "runtime/llama-server";
  return engine;
}

Offer model_offer(std::string id, std::vector<std::string> engines, std::uint32_t context = 16384) {
  Offer model;
  model.id = std::move(id);
  model.kind = "model";
  model.name = model.id;
  model.weights = "model.gguf";
  model.compatible_engines = std::move(engines);
  model.context = context;
  return model;
}

// The offer registered and its folder laid out where the layout puts it.
void install(AdminServer& server, const Offer& offer) {
  // The folder comes from the storage layout, so a location recorded beforehand sends the
  // component elsewhere, as the m9 test needs. Nothing checks for an offer already listed; a
  // second call with the same id would list it twice.
  const fs::path folder = server::installed_component_dir(*server.state.paths, offer);
  platform::testing::write_file(folder / "offer.json", json::to_pretty(offer));
  std::lock_guard lock(server.state.shared->mutex);
  server.state.shared->value.installed.push_back(offer);
}

// Model and engine are plain ids that need not be installed, which lets a job name the engine
// "absent".
void add_job(AdminServer& server, std::string model, std::string engine, JobStatus status) {
  Job job;
  job.metadata.id = new_uuid_v4();
  job.metadata.model = std::move(model);
  job.metadata.engine = std::move(engine);
  job.metadata.status = status;
  std::lock_guard lock(server.state.shared->mutex);
  server.state.shared->value.jobs.push_back(std::move(job));
}

// Asks without a bearer, so it works only while no password is enabled. The ids keep the order of
// the server's answer.
std::vector<std::string> installed_ids(AdminServer& server) {
  std::vector<std::string> ids;
  const json::Value listed = body_of(server.call("GET", "/api/v1/installed"));
  for (const auto& offer : listed.at("data").as_array())
    ids.emplace_back(offer.at("id").as_string());
  return ids;
}

// e1 runs m1; m2 asks for an engine that is not installed; e2 is unused.
void install_three(AdminServer& server) {
  // The tests expect the list in this order of installation: e1, m1, m2, e2.
  install(server, engine_offer("e1"));
  install(server, model_offer("m1", {"e1"}));
  install(server, model_offer("m2", {"absent"}, 4096));
  install(server, engine_offer("e2"));
}

TEST(InstalledList, EmptyAndWithProfiles) {
  AdminServer server;
  auto empty = server.call("GET", "/api/v1/installed");
  EXPECT_EQ(empty.status, 200u);
  // With nothing installed the members are still present, as empty collections or null. The thread
  // count is taken from the machine that runs the test.
  EXPECT_EQ(empty.body, R"({"data":[],"profiles":{},"effective_profiles":{},"default_model":null,"start_failures":{},"automatic_threads":)" +
                std::to_string(platform::usable_cpu_count()) + "}");

  install_three(server);
  const json::Value listed = body_of(server.call("GET", "/api/v1/installed"));
  EXPECT_EQ(installed_ids(server), (std::vector<std::string>{"e1", "m1", "m2", "e2"}));
  EXPECT_EQ(json::write_compact(listed.at("data").at(1)), json::write_compact(offer_to_json_value(model_offer("m1", {"e1"}))));
  EXPECT_EQ(listed.at("profiles"), json::Value(json::Object{}));
  // m2 does not resolve: listed, without an effective profile.
  EXPECT_EQ(json::write_compact(listed.at("effective_profiles")),
            R"({"m1":{"revision":1,"engine":"e1","backend":"auto","device":null,"gpu_layers":0,"context":8192,"threads":0,"batch":512}})");
}

TEST(ComponentReferences, ProfilesAndResolvedModelsHoldEngines) {
  AdminServer server;
  install_three(server);
  std::lock_guard lock(server.state.shared->mutex);
  server::SharedData& data = server.state.shared->value;
  // No profile is saved yet, so e1 is held only because m1 resolves to it. References run from
  // models to engines, which is why m1 itself is not held.
  EXPECT_TRUE(server::component_is_referenced(data, "e1"));
  EXPECT_FALSE(server::component_is_referenced(data, "e2"));
  EXPECT_FALSE(server::component_is_referenced(data, "m1"));
  // A saved profile holds its engine even when no model runs on it.
  Profile profile = default_profile("e2", 4096);
  data.profiles["gone"] = profile;
  EXPECT_TRUE(server::component_is_referenced(data, "e2"));
}

TEST(ComponentRemoval, RefusalsChangeNothing) {
  AdminServer server;
  install_three(server);
  // Since m2 resolves to no engine and has no profile, this queued job is the one thing that holds
  // it.
  add_job(server, "m2", "absent", JobStatus::queued);
  add_job(server, "m1", "e1", JobStatus::completed);
  {
    std::lock_guard lock(server.state.shared->mutex);
    // No model m3 is installed; the saved entry alone is enough to hold e2, which is otherwise
    // idle.
    server.state.shared->value.profiles["m3"] = default_profile("e2", 4096);
  }
  struct Refusal {
    std::string id;
    unsigned status;
    std::string code;
  };
  for (const auto& refusal : std::vector<Refusal>{{"nothing", 400, "NOT_INSTALLED"},
                                                  {"e1", 409, "COMPONENT_IN_USE"},   // m1 resolves to it
                                                  {"e2", 409, "COMPONENT_IN_USE"},   // a saved profile names it
                                                  {"m2", 409, "COMPONENT_IN_USE"}}) {  // a queued job names it
    auto answer = server.call("DELETE", "/api/v1/installed/" + refusal.id, "{}");
    EXPECT_EQ(answer.status, refusal.status) << refusal.id;
    EXPECT_EQ(code_of(answer), refusal.code) << refusal.id;
  }
  EXPECT_EQ(installed_ids(server), (std::vector<std::string>{"e1", "m1", "m2", "e2"}));
  // The folders are checked as well as the list, since a refusal has to come before any deletion.
  for (const char* folder : {"engines/e1", "engines/e2", "models/m2"}) EXPECT_TRUE(fs::exists(server.data() / folder));

  // The engine slot taken elsewhere comes first, even for an unknown id.
  auto held = server.state.engine->mutex->try_lock();
  ASSERT_TRUE(held);
  // The same id got 400 NOT_INSTALLED above. The lock is held until the test ends, so the route
  // answers busy instead of waiting for the release.
  auto busy = server.call("DELETE", "/api/v1/installed/nothing", "{}");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(code_of(busy), "ENGINE_BUSY");
}

TEST(ComponentRemoval, DefaultModelGoesEverywhere) {
  AdminServer server([](const fs::path& data) {
    Settings settings = default_settings();
    settings.default_model = "m1";
    // Starting from a known revision makes the save done by the removal visible as a step from 4
    // to 5.
    settings.revision = 4;
    platform::testing::write_file(data / "settings.json", json::to_pretty(settings));
  });
  install_three(server);
  // Gives m1 a saved profile, so that the removal has an entry to clear as well as the default
  // model.
  ASSERT_EQ(server.call("PUT", "/api/v1/models/m1/profile",
                        R"({"revision":1,"engine":"e1","backend":"cpu","device":null,"gpu_layers":0,"context":4096,"threads":0,"batch":512})")
                .status,
            200u);

  auto removed = server.call("DELETE", "/api/v1/installed/m1", "{}");
  ASSERT_EQ(removed.status, 200u) << removed.body;
  EXPECT_EQ(removed.body, R"({"removed":true})");
  EXPECT_FALSE(fs::exists(server.data() / "models" / "m1"));
  const json::Value listed = body_of(server.call("GET", "/api/v1/installed"));
  EXPECT_EQ(listed.at("default_model"), json::Value(nullptr));
  EXPECT_EQ(listed.at("profiles"), json::Value(json::Object{}));
  const auto settings = json::read_json<Settings>(platform::testing::read_file(server.data() / "settings.json"));
  ASSERT_TRUE(settings);
  // Clearing the default model is a change of settings and moves the revision on; removing e1
  // below changes none, so it stays at 5.
  EXPECT_EQ(settings->revision, 5u);
  EXPECT_FALSE(settings->default_model);
  // The entry of m1 was the last one, and the file stays behind as an empty object.
  EXPECT_EQ(platform::testing::read_file(server.data() / "profiles.json"), "{}");

  // Nothing needs e1 now; removing it leaves the settings alone.
  EXPECT_EQ(server.call("DELETE", "/api/v1/installed/e1", "{}").status, 200u);
  EXPECT_EQ(installed_ids(server), (std::vector<std::string>{"m2", "e2"}));
  EXPECT_EQ(json::read_json<Settings>(platform::testing::read_file(server.data() / "settings.json"))->revision, 5u);
}

// A removed model's download files go with it: a resumable download left
// half-way, a second copy left by an installation. Another offer's stay.
TEST(ComponentRemoval, TheDownloadFilesOfTheModelGoToo) {
  AdminServer server;
  Offer model = model_offer("m1", {});
  model.distribution = std::string(hub_files_distribution);
  model.artifacts = {{"model.gguf", 10, std::string(64, 'a'), std::nullopt}, {"mmproj.gguf", 5, std::string(64, 'b'), std::nullopt}};
  install(server, model);
  const fs::path downloads = server.data() / "downloads";
  // A download file is named after the offer's id, a hyphen, the artifact's hash and .part.
  const std::vector<std::string> own{"m1-" + std::string(64, 'a') + ".part", "m1-" + std::string(64, 'b') + ".part"};
  // The id m10 begins with m1 and the hash is the same as that of the first artifact, so matching
  // on the bare id or on the hash alone would delete this file too.
  const std::string other = "m10-" + std::string(64, 'a') + ".part";
  for (const auto& name : own) platform::testing::write_file(downloads / name, "bytes");
  platform::testing::write_file(downloads / other, "bytes");
  ASSERT_EQ(server.call("DELETE", "/api/v1/installed/m1", "{}").status, 200u);
  for (const auto& name : own) EXPECT_FALSE(fs::exists(downloads / name)) << name;
  EXPECT_TRUE(fs::exists(downloads / other));
}

TEST(ComponentRemoval, ElsewhereStoredComponentLosesItsLocation) {
  AdminServer server;
  platform::testing::TempDir other;
  // The root is recorded with symlinks resolved, since a temporary directory may itself lie behind
  // one.
  const std::string root = fs::canonical(other.path()).string();
  {
    std::unique_lock lock(server.state.paths->storage_lock);
    // The location must be there before install asks where m9 belongs. The entry for e9 has no
    // component behind it; it shows that the removal takes out only its own.
    server.state.paths->storage.locations["models/m9"] = root;
    server.state.paths->storage.locations["engines/e9"] = root;
  }
  // Read after the edit by hand, so the check below measures only the step made by the removal.
  const std::uint64_t revision = server.state.paths->storage_copy().revision;
  install(server, model_offer("m9", {}));
  ASSERT_TRUE(fs::exists(other.path() / "models" / "m9" / "offer.json"));

  ASSERT_EQ(server.call("DELETE", "/api/v1/installed/m9", "{}").status, 200u);
  EXPECT_FALSE(fs::exists(other.path() / "models" / "m9"));
  const auto layout = json::read_json<Layout>(platform::testing::read_file(server.data() / "component-storage.json"));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->revision, revision + 1);
  EXPECT_EQ(layout->locations, (std::map<std::string, std::string>{{"engines/e9", root}}));
  // The layout in memory must match the saved one, or the next save could bring the old location
  // back.
  EXPECT_EQ(server.state.paths->storage_copy(), *layout);
}

TEST(ComponentRemoval, UnsafeOrVanishedFolders) {
  AdminServer server;
  install_three(server);
  platform::testing::TempDir outside;
  platform::testing::write_file(outside / "keep.txt", "kept");
  fs::remove_all(server.data() / "engines" / "e2");
  // The component's folder is now a link to a directory outside the data directory. The removal
  // must refuse it and leave the file behind the link alone.
  fs::create_directory_symlink(outside.path(), server.data() / "engines" / "e2");
  auto linked = server.call("DELETE", "/api/v1/installed/e2", "{}");
  EXPECT_EQ(linked.status, 400u);
  EXPECT_EQ(code_of(linked), "INVALID_COMPONENT_LOCATION");
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // Removes the link and not its target, so e2 is still listed but has no folder at all.
  fs::remove(server.data() / "engines" / "e2");
  auto vanished = server.call("DELETE", "/api/v1/installed/e2", "{}");
  // A missing folder counts as a storage failure, not as a removal already done, and e2 stays in
  // the list.
  EXPECT_EQ(vanished.status, 500u);
  EXPECT_EQ(code_of(vanished), "STORAGE_UNAVAILABLE");
  EXPECT_EQ(installed_ids(server), (std::vector<std::string>{"e1", "m1", "m2", "e2"}));
}

TEST(ComponentRemoval, FailedProfileSaveKeepsMemoryWithTheFiles) {
  AdminServer server;
  install_three(server);
  {
    std::lock_guard lock(server.state.shared->mutex);
    // With a saved profile for m2, the removal has to write profiles.json, which is the step made
    // to fail here.
    server.state.shared->value.profiles["m2"] = default_profile("e1", 4096);
  }
  // A folder where profiles.json belongs: the save cannot replace it.
  fs::create_directories(server.data() / "profiles.json" / "held");
  auto failed = server.call("DELETE", "/api/v1/installed/m2", "{}");
  // This 500 does not mean that nothing happened: the folder is deleted before the profiles are
  // saved, so the failure comes too late to keep the component.
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(code_of(failed), "STORAGE_UNAVAILABLE");
  // The folder is gone, so the component is; its profile stays as saved.
  EXPECT_FALSE(fs::exists(server.data() / "models" / "m2"));
  const json::Value listed = body_of(server.call("GET", "/api/v1/installed"));
  EXPECT_EQ(installed_ids(server), (std::vector<std::string>{"e1", "m1", "e2"}));
  EXPECT_TRUE(listed.at("profiles").as_object().contains("m2"));
}

TEST(ComponentRemoval, DownloadScopeOrAdmin) {
  AdminServer server;
  install_three(server);
  // Until a password is enabled the routes answer without a bearer, and the scopes would not be
  // put to the test.
  ASSERT_EQ(server.call("PUT", "/api/v1/security/password",
                        R"({"revision":1,"enabled":true,"username":"admin","password":"12345678"})")
                .status,
            200u);
  std::map<std::string, std::string> keys;
  {
    std::lock_guard lock(server.state.shared->mutex);
    // The keys are added to a copy that then replaces the whole record under the same lock. The
    // map keeps the plain tokens, because the requests below have to send them.
    Security security = *server.state.shared->value.security;
    for (const char* scope : {"read", "download", "configure"}) {
      keys[scope] = random_token();
      (void)insert_client_key(security, make_client_key(new_uuid_v4(), scope, keys[scope], {scope}, 1));
    }
    server.state.shared->value.security.replace(std::move(security));
  }
  EXPECT_EQ(server.call("GET", "/api/v1/installed").status, 401u);
  EXPECT_EQ(server.call("GET", "/api/v1/installed", "", {bearer(keys["read"])}).status, 200u);
  // Scopes do not include one another: the download key may remove a component but not read the
  // list.
  EXPECT_EQ(server.call("GET", "/api/v1/installed", "", {bearer(keys["download"])}).status, 403u);
  // The refused attempts come before the one that succeeds, because that one takes e2 away.
  EXPECT_EQ(server.call("DELETE", "/api/v1/installed/e2", "{}").status, 401u);
  EXPECT_EQ(server.call("DELETE", "/api/v1/installed/e2", "{}", {bearer(keys["read"])}).status, 403u);
  EXPECT_EQ(server.call("DELETE", "/api/v1/installed/e2", "{}", {bearer(keys["download"])}).status, 200u);
}

}  // namespace
}  // namespace tavrin::testing
