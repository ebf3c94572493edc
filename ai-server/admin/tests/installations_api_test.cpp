/*
 * Installs catalog offers end to end: a fixture service publishes a model and an engine, the
 * server's routes plan and install them, and the tests check the HTTP answers, the shared state
 * and the files on disk. The usual path is a preview that yields a plan token, a start with that
 * token that answers with an operation id, and polling of that operation until it stops running.
 * The cancel test goes round the routes and runs the operation on its own thread, so that it can
 * be held at the component lock.
 */
#include "ai-server/admin/installations_api.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ai-server/catalog/distribution.hpp"
#include "ai-server/catalog/installation.hpp"
#include "ai-server/catalog/installation_capacity.hpp"
#include "ai-server/catalog/tests/catalog_service_support.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/storage.hpp"
#include "test-support/zip_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace tavrin::server;
using test_support::Resource;

const std::string engine_id = "llama-engine-1.2.0-linux-x86_64";
const std::string model_id = "basic-7";

// An engine release whose package holds exactly its files, with their modes.
test_support::EngineRelease packaged_engine() {
  test_support::EngineRelease release;
  std::vector<test_support::ZipEntry> entries;
  // The decimal 493 is octal 0755, so those files are packed as executable and the others as 0644;
  // the leading 0100000 marks a regular file in a Unix mode.
  for (const auto& file : release.files)
    entries.push_back(test_support::unix_entry(file.path, file.content, file.mode == 493 ? 0100755 : 0100644));
  release.package = test_support::make_zip(entries);
  return release;
}

// Text that does not parse, or is not an object, becomes an empty object, so a bad answer shows up
// as a missing key in the caller.
json::Object object_of(const std::string& text) {
  auto parsed = json::parse_value(text);
  return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
}

// An answer without an error member gives an empty string, so the caller's comparison fails
// instead of a lookup throwing.
std::string error_code_of(const std::string& body) {
  const json::Object answer = object_of(body);
  if (!answer.contains("error")) return "";
  return std::string(answer.at("error").as_object().at("code").as_string());
}

class Installations : public CatalogServiceTest {
 protected:
  Installations() {
    EXPECT_TRUE(prepare_storage_root(data.path()));
    // The packaged release has to be in place before put_engine publishes it, so that the catalog
    // lists an archive that can be unpacked.
    engine_release = packaged_engine();
    fixture.put_lists({fixture.put_model(model_release)}, {fixture.put_engine(engine_release)});
  }

  void SetUp() override {
    server = std::make_unique<LocalServer>(build_router(state));
    std::lock_guard lock(state.shared->mutex);
    Settings settings = *state.shared->value.settings;
    // The port is known only once the server exists, so the settings are corrected afterwards, as
    // a changed copy that replaces the whole value under the lock.
    settings.port = server->port();
    state.shared->value.settings.replace(settings);
  }

  CurlResult call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args{"-X", method, server->url(path)};
    // The options go in front of the method and URL, and only when there is a body; a GET is sent
    // without a content type.
    if (!body.empty()) args.insert(args.begin(), {"-H", "content-type: application/json", "--data-binary", body});
    return run_curl(args);
  }

  // Looks every 20 ms for up to 20 seconds. The lock is let go before each sleep, because the
  // operation needs the shared state to make progress, and the result is a copy that stays valid
  // after the unlock. An unknown id throws from at; a timeout fails the test and returns a default
  // Operation.
  Operation wait_for(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(state.shared->mutex);
        const Operation& operation = state.shared->value.operations.at(id);
        if (operation.status != "running") return operation;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "operation still running";
    return {};
  }

  std::vector<std::string> installed_ids() {
    std::lock_guard lock(state.shared->mutex);
    std::vector<std::string> ids;
    for (const auto& offer : state.shared->value.installed) ids.push_back(offer.id);
    return ids;
  }

  test_support::EngineRelease engine_release;
  test_support::ModelRelease model_release;
  std::unique_ptr<LocalServer> server;
};

TEST_F(Installations, AModelAndItsEngineInstalledThroughTheRoutes) {
  EXPECT_EQ(call("GET", "/api/v1/catalog").status, 200u);
  ASSERT_EQ(call("POST", "/api/v1/catalog/refresh", "{}").status, 200u);
  const std::string request = R"({"offer":"basic-7"})";
  const CurlResult preview = call("POST", "/api/v1/installations/preview", request);
  ASSERT_EQ(preview.status, 200u) << preview.body;
  const json::Object plan = object_of(preview.body);
  EXPECT_EQ(plan.size(), 12u);
  EXPECT_EQ(plan.at("can_install"), json::Value(true));
  const std::string token(plan.at("plan_token").as_string());
  EXPECT_EQ(token.size(), 64u);
  // A second preview with nothing changed in between gives the same token, so looking again does
  // not spoil a plan.
  EXPECT_EQ(object_of(call("POST", "/api/v1/installations/preview", request).body).at("plan_token"), json::Value(token));
  const std::uint64_t total = plan.at("total_download_bytes").to_number<std::uint64_t>();
  EXPECT_EQ(total, plan.at("model_download_bytes").to_number<std::uint64_t>() +
                       plan.at("engine_download_bytes").to_number<std::uint64_t>());

  // This token has the expected length of 64 but is not the one just issued, so the conflict is
  // about the plan and not about a malformed request.
  const CurlResult stale = call("POST", "/api/v1/installations", R"({"offer":"basic-7","plan_token":")" +
                                                                       std::string(64, '0') + R"("})");
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(error_code_of(stale.body), "INSTALLATION_PLAN_CHANGED");

  const CurlResult started =
      call("POST", "/api/v1/installations", R"({"offer":"basic-7","plan_token":")" + token + R"("})");
  ASSERT_EQ(started.status, 202u) << started.body;
  const std::string id(object_of(started.body).at("id").as_string());
  // The 202 only says that the work has begun; how it ended is read from the operation.
  const Operation done = wait_for(id);
  EXPECT_EQ(done.status, "completed") << done.error.value_or("");
  EXPECT_EQ(done.kind, "install");
  EXPECT_EQ(done.target, "basic-7");
  EXPECT_EQ(done.total, total);
  // The bytes fetched end exactly at the total the preview announced, model and engine together.
  EXPECT_EQ(done.bytes, total);
  EXPECT_EQ(json::write_compact(done.result), R"({"installed":true})");
  // The engine is registered before the model that needs it, and the reads at index 0 and 1 below
  // rely on that order.
  EXPECT_EQ(installed_ids(), (std::vector<std::string>{engine_id, model_id}));

  // The components as they lie on disk.
  Offer model;
  Offer engine;
  {
    std::lock_guard lock(state.shared->mutex);
    engine = state.shared->value.installed.at(0);
    model = state.shared->value.installed.at(1);
  }
  const fs::path model_dir = data.path() / "models" / model_id;
  const std::string manifest = platform::testing::read_file(model_dir / "offer.json");
  EXPECT_EQ(manifest, offer_file_text(model));
  // The layout of the text is pinned too: two spaces of indentation and no newline at the end.
  EXPECT_TRUE(manifest.starts_with("{\n  \"id\": \"basic-7\""));
  EXPECT_FALSE(manifest.ends_with("\n"));
  EXPECT_EQ(platform::testing::read_file(model_dir / "model/weights.gguf"), "GGUF weights");
  struct stat info {};
  ASSERT_EQ(::stat((data.path() / "engines" / engine_id / "runtime/llama-server").c_str(), &info), 0);
  // The package carries 0755 or 0644, but the installed program has 0700: the packed mode is not
  // copied as it is, and group and others get no access.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Installed, their download files would be a second copy: they go, and no staging folder is left.
  std::vector<std::string> downloads;
  for (const auto& entry : fs::directory_iterator(data.path() / "downloads")) downloads.push_back(entry.path().filename());
  EXPECT_EQ(downloads, std::vector<std::string>{});

  // A server started again on the same data finds both.
  auto reopened = prepare_data_directory(data.path());
  ASSERT_TRUE(reopened);
  auto loaded = load_installed_components(**reopened);
  ASSERT_TRUE(loaded);
  std::vector<std::string> loaded_ids;
  for (const auto& offer : *loaded) loaded_ids.push_back(offer.id);
  // Sorted because the order of loading is not part of the check; basic-7 then comes before the
  // engine, the reverse of the installation order.
  std::sort(loaded_ids.begin(), loaded_ids.end());
  EXPECT_EQ(loaded_ids, (std::vector<std::string>{model_id, engine_id}));

  // Installed again: refused before any operation; then a flipped byte is found.
  const CurlResult again = call("POST", "/api/v1/installations", request);
  EXPECT_EQ(again.status, 409u) << "not a failure to retry";
  EXPECT_EQ(error_code_of(again.body), "ALREADY_INSTALLED");
  // Passing here first means the failure below can only come from the changed byte.
  EXPECT_EQ(run_sync(verify_installed_component(state, model)), Result<void>{});
  std::string weights = platform::testing::read_file(model_dir / "model/weights.gguf");
  // Turns the F of GGUF into a G. The file keeps its 12 bytes, so a check of the size alone would
  // not notice.
  weights[3] ^= 0x01;
  platform::testing::write_file(model_dir / "model/weights.gguf", weights);
  EXPECT_EQ(run_sync(verify_installed_component(state, model)), std::unexpected(ApiError{"INTEGRITY_FAILED", 400}));
}

TEST_F(Installations, ACancelBeforeTheFirstPieceEndsTheOperationCancelled) {
  auto plan = run_sync(plan_installation(state, model_id, std::nullopt));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->offers.size(), 2u);
  // The copy shares its data with state, so the operation started through task is found through
  // state.shared below.
  AppState task = state;
  const std::string id = start_operation(task, "install", model_id, 1).value();
  // Held by the test, the lock keeps the task waiting while the cancel arrives.
  auto held = state.component_lock->try_lock();
  ASSERT_TRUE(held);
  std::thread runner([&] { run_sync(run_install_operation(task, id, plan->offers)); });
  // Gives the runner time to reach the lock. The outcome does not depend on it: the flag is set
  // before the release, so the task cannot get past the lock without the cancel being there to
  // see.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(state.shared->mutex);
    Operation& operation = state.shared->value.operations.at(id);
    EXPECT_EQ(operation.phase, "preparing");
    operation.cancelled = true;
  }
  held->release();
  runner.join();
  const Operation done = wait_for(id);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.error, "OPERATION_CANCELLED");
  EXPECT_EQ(done.phase, "preparing");
  // The model, second in the plan, was never asked for.
  EXPECT_TRUE(service.requests_for(test_support::model_release_folder("basic", 7) + "model/weights.gguf").empty());
  EXPECT_TRUE(installed_ids().empty());
}

TEST_F(Installations, AModelWithoutAnEngineIsRefusedAsAConflictNotARetry) {
  // Publishes the model alone in place of the pair from the constructor, which leaves no engine to
  // plan it with.
  fixture.put_lists({fixture.put_model(model_release)}, {});
  const CurlResult refused = call("POST", "/api/v1/installations", R"({"offer":"basic-7"})");
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(error_code_of(refused.body), "ENGINE_OFFER_MISSING");
  std::lock_guard lock(state.shared->mutex);
  EXPECT_TRUE(state.shared->value.operations.empty()) << "refused before any operation";
}

}  // namespace
}  // namespace tavrin::testing
