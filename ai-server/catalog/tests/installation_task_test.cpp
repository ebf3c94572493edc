/*
 * Runs engine and model installations from download to publishing and checks what they leave in
 * the data directory, the operation record and the installed list. A test publishes releases to a
 * fixture service, reads them back as catalog offers and hands an offer to run_installation under
 * a newly started operation, whose phase and byte count then show how far it got. The service's
 * request log tells a fresh fetch from a resumed or skipped one, so tests clear it between
 * attempts. The last test turns to prepare_data_directory and the staging folders it removes or
 * keeps at start.
 */
#include "ai-server/catalog/installation_task.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

#include "ai-core/catalog/package_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/catalog/installation_capacity.hpp"
#include "ai-server/catalog/tests/catalog_service_support.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/minisign_fixture.hpp"
#include "test-support/zip_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace tavrin::server;
using test_support::Resource;
using test_support::unix_entry;

const std::string package_path = "/downloads/ai-server/engines/llama-engine-1.2.0.zip";

std::vector<test_support::ZipEntry> entries_of(const test_support::EngineRelease& release) {
  std::vector<test_support::ZipEntry> entries;
  // 493 is octal 0755, so such a file becomes a regular executable entry, 0100755; files with
  // another mode are packed as 0100644.
  for (const auto& file : release.files)
    entries.push_back(unix_entry(file.path, file.content, file.mode == 493 ? 0100755 : 0100644));
  return entries;
}

// Holds one engine and one model release with the offers read for them. publish() has to come
// before install() in tests that use these offers, and progress() reads the operation of the
// latest install().
class InstallationTask : public CatalogServiceTest {
 protected:
  InstallationTask() { EXPECT_TRUE(prepare_storage_root(data.path())); }

  // Publishes the releases and reads the catalog's offers for them.
  void publish(std::optional<std::string> package = std::nullopt) {
    // The package goes into engine_release before put_engine reads the release, and tests later
    // serve these same bytes again when they need an intact download.
    engine_release.package = package.value_or(test_support::make_zip(entries_of(engine_release)));
    fixture.put_lists({fixture.put_model(model_release)}, {fixture.put_engine(engine_release)});
    auto catalog = run_sync(load_catalog(state));
    // A failed ASSERT here returns from publish() alone; the calling test carries on with whatever
    // offers it had.
    ASSERT_TRUE(catalog) << api_error_text(catalog.error());
    // An offer of a kind other than engine lands in model. One release of each is published, so
    // neither assignment overwrites the other.
    for (const auto& offer : catalog->offers) (offer.kind == "engine" ? engine : model) = offer;
  }

  // With `retries` waits of none, else one attempt of each download.
  Result<void> install(const Offer& offer, std::size_t retries = 0) {
    // The growing number makes the string passed for a repeated install of the same offer differ
    // from the last one. The returned id replaces the earlier one, so progress() reports on this
    // attempt.
    operation = start_operation(state, "install", offer.id + std::to_string(++attempts), offer.download_bytes).value();
    // The vector is filled with zero durations: retries = 1 gives one wait of 0 ms and so a second
    // attempt without delay, while retries = 0 gives an empty list.
    const DownloadLimits limits{std::chrono::seconds(30), std::vector<std::chrono::milliseconds>(retries),
                                std::chrono::seconds(900)};
    return run_sync(run_installation(state, operation, offer, limits));
  }

  std::pair<std::string, std::uint64_t> progress() {
    std::lock_guard lock(state.shared->mutex);
    // The reference is valid under the lock, so the phase and byte count are copied into the pair
    // before the lock goes. at() throws if no install has set a known operation id.
    const Operation& op = state.shared->value.operations.at(operation);
    return {op.phase, op.bytes};
  }

  // What the downloads folder holds besides .part files: staging folders.
  std::vector<std::string> staging_left() const {
    // Downloads kept for a later attempt are legitimate leftovers, so .part files are skipped and
    // an empty result means that no staging folder survived.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(data.path() / "downloads"))
      if (entry.path().extension() != ".part") left.push_back(entry.path().filename());
    return left;
  }

  std::size_t installed_count() {
    std::lock_guard lock(state.shared->mutex);
    return state.shared->value.installed.size();
  }

  // Computes the path without looking at the disk. An engine package goes by the offer's own
  // digest, a model's separate files by the digest of their artifact.
  fs::path part_of(const Offer& offer, const std::string& digest) { return download_cache_file(*state.paths, offer, digest); }

  test_support::EngineRelease engine_release;
  test_support::ModelRelease model_release;
  Offer engine;
  Offer model;
  std::string operation;
  int attempts = 0;
};

// Bytes that fail the digest check must not be kept, or the next attempt would find the same bad
// file again.
TEST_F(InstallationTask, AlteredPackageBytesLeaveNothingBehind) {
  publish();
  Resource altered{200, engine_release.package};
  // The offer was read before this change, so its digest still describes the intact package and
  // the served bytes no longer match it.
  altered.alter_at = 40;
  service.put(package_path, altered);
  EXPECT_EQ(install(engine), std::unexpected(ApiError{"INTEGRITY_FAILED", 400}));
  // The operation keeps the phase it failed in: the full byte count under verifying shows that the
  // download was complete before the digest was compared.
  EXPECT_EQ(progress(), (std::pair<std::string, std::uint64_t>{"verifying", engine.download_bytes}));
  EXPECT_FALSE(fs::exists(part_of(engine, engine.sha256)));
  EXPECT_FALSE(fs::exists(data.path() / "engines" / engine.id));
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
  EXPECT_EQ(installed_count(), 0u);

  // The next attempt fetches the whole package again and succeeds.
  service.put(package_path, Resource{200, engine_release.package});
  service.clear_log();
  EXPECT_EQ(install(engine), Result<void>{});
  // Without a range header the request starts at byte 0, which confirms that nothing of the
  // altered file was reused.
  EXPECT_EQ(service.requests_for(package_path).at(0).header("range"), std::nullopt);
  EXPECT_EQ(installed_count(), 1u);
  EXPECT_EQ(run_sync(verify_installed_component(state, engine)), Result<void>{});
}

// Unlike altered bytes, this package matches its digest and fails on its contents, so fetching it
// again would bring the same bytes.
TEST_F(InstallationTask, ABadPackageKeepsItsDownloadAndIsCheckedAgainWithoutFetching) {
  auto entries = entries_of(engine_release);
  // The extra entry is added before publish() builds the archive, so the offer's digest and size
  // cover it and the refusal comes in the installing phase, after verification.
  entries.push_back(test_support::ZipEntry{"runtime/", "", {}, 0, false, true});
  publish(test_support::make_zip(entries));
  EXPECT_EQ(install(engine), std::unexpected(ApiError{"INVALID_PACKAGE_CONTENTS", 400}));
  EXPECT_EQ(progress(), (std::pair<std::string, std::uint64_t>{"installing", engine.download_bytes}));
  EXPECT_TRUE(fs::exists(part_of(engine, engine.sha256)));
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
  service.clear_log();
  EXPECT_EQ(install(engine), std::unexpected(ApiError{"INVALID_PACKAGE_CONTENTS", 400}));
  // The log was cleared before the second attempt, so the same error with no request means the
  // kept .part file was examined again.
  EXPECT_TRUE(service.requests_for(package_path).empty());
  EXPECT_FALSE(fs::exists(data.path() / "engines" / engine.id));
}

// A cut package is asked for again from where it stopped, by the installation
// itself; a failure that outlasts its attempts leaves the bytes for the next one.
TEST_F(InstallationTask, ACutPackageIsResumedWhereItStopped) {
  publish();
  // The first response stops after 100 bytes, numbered 0 to 99, so the retry inside the same
  // installation asks for bytes=100-. It is the second request in the log, hence at(1).
  service.cut_next(package_path, 100);
  EXPECT_EQ(install(engine, 1), Result<void>{});
  EXPECT_EQ(service.requests_for(package_path).at(1).header("range"), "bytes=100-");

  publish();
  const Offer other = engine;
  {
    // The list entry and the folder both have to go, because an offer already installed with the
    // same id and digest finishes at once without downloading.
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed.clear();
  }
  fs::remove_all(data.path() / "engines" / engine.id);
  // This response also ends after 100 bytes, and install() is called without retries, so the
  // single attempt fails and leaves 100 bytes for the next call to continue from.
  service.put(package_path, Resource{200, engine_release.package, {}, 100});
  EXPECT_EQ(install(other), std::unexpected(ApiError{"DOWNLOAD_FAILED", 503}));
  EXPECT_EQ(progress(), (std::pair<std::string, std::uint64_t>{"downloading", 100}));
  service.put(package_path, Resource{200, engine_release.package});
  service.clear_log();
  EXPECT_EQ(install(other), Result<void>{});
  EXPECT_EQ(service.requests_for(package_path).at(0).header("range"), "bytes=100-");
  // The resumed bytes count too: the 100 from the failed operation plus the rest add up to the
  // full download size.
  EXPECT_EQ(progress(), (std::pair<std::string, std::uint64_t>{"publishing", engine.download_bytes}));
}

TEST_F(InstallationTask, AnAlteredArtifactIsDeletedAndTheEarlierOnesStay) {
  publish();
  const std::string folder = test_support::model_release_folder("basic", 7);
  // The last artifact that is one of the release's files arrives altered.
  std::size_t altered_at = 0;
  std::string content;
  // altered_at is overwritten on each match, so the last matching artifact wins and content stays
  // paired with it.
  for (std::size_t i = 0; i < model.artifacts.size(); ++i)
    for (const auto& file : model_release.files)
      if (file.path == model.artifacts[i].path) {
        altered_at = i;
        content = file.content;
      }
  // At index 0 there would be no earlier artifact, and the loop that checks that earlier downloads
  // stay would test nothing.
  ASSERT_GT(altered_at, 0u);
  const Artifact first = model.artifacts[0];
  const Artifact wrong = model.artifacts[altered_at];
  std::uint64_t through = 0;
  // Progress runs across artifacts and includes the altered one, since its bytes arrived before
  // its digest failed. With sizes 10, 20 and 30 and altered_at = 1, through is 30.
  for (std::size_t i = 0; i <= altered_at; ++i) through += model.artifacts[i].bytes;
  Resource altered{200, content};
  altered.alter_at = 0;
  service.put(folder + wrong.path, altered);
  EXPECT_EQ(install(model), std::unexpected(ApiError{"INTEGRITY_FAILED", 400}));
  EXPECT_EQ(progress(), (std::pair<std::string, std::uint64_t>{"downloading", through}));
  // Artifacts before the altered one passed their own digest check and keep their files, which
  // spares the next attempt from fetching them.
  for (std::size_t i = 0; i < altered_at; ++i) EXPECT_TRUE(fs::exists(part_of(model, model.artifacts[i].sha256)));
  EXPECT_FALSE(fs::exists(part_of(model, wrong.sha256)));
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data.path() / "models" / model.id));

  // Fixed, it installs; the earlier artifacts are checked, not fetched again.
  service.put(folder + wrong.path, Resource{200, content});
  service.clear_log();
  EXPECT_EQ(install(model), Result<void>{});
  EXPECT_TRUE(service.requests_for(folder + first.path).empty());
  EXPECT_EQ(service.requests_for(folder + wrong.path).size(), 1u);
  EXPECT_EQ(progress().first, "publishing");
  // Installed, its download files are no second copy of it.
  for (const auto& artifact : model.artifacts) EXPECT_FALSE(fs::exists(part_of(model, artifact.sha256))) << artifact.path;
  EXPECT_EQ(run_sync(verify_installed_component(state, model)), Result<void>{});
}

// The refusals share one cleared request log, so the final check covers all the calls after the
// first installation.
TEST_F(InstallationTask, RefusalsBeforeAnyDownload) {
  publish();
  ASSERT_EQ(install(engine), Result<void>{});
  service.clear_log();
  // Same id and digest: done at once, nothing reported or fetched.
  EXPECT_EQ(install(engine), Result<void>{});
  EXPECT_EQ(progress().first, "preparing");
  Offer other = engine;
  // Sixty-four characters is the length of a SHA-256 digest in hex, so this is the same id with
  // another digest: a conflict instead of a finished installation.
  other.sha256 = std::string(64, 'a');
  EXPECT_EQ(install(other), std::unexpected(ApiError{"ALREADY_INSTALLED", 409}));
  Offer foreign = engine;
  // A new id keeps the already-installed check from answering first, so the platform is what gets
  // refused.
  foreign.id = "foreign";
  foreign.platform = "windows";
  EXPECT_EQ(install(foreign), std::unexpected(ApiError{"PLATFORM_MISMATCH", 400}));
  // With the platform cleared, the offer passes the platform check and its kind decides the
  // answer.
  foreign.platform = std::nullopt;
  foreign.kind = "release";
  EXPECT_EQ(install(foreign), std::unexpected(ApiError{"USE_PROGRAM_UPDATE", 400}));
  EXPECT_TRUE(service.requests().empty());
}

// A package that is neither an engine nor a file set: signed, with its identity file.
class SignedPackageInstall : public InstallationTask {
 protected:
  SignedPackageInstall() {
    // The settings are shared as const, so a copy gets the fixture's public key and replaces the
    // whole pointer.
    auto settings = *state.keldo;
    settings.package_key = keys.trusted_key_text();
    state.keldo = std::make_shared<const KeldoSettings>(settings);
    offer.id = "packaged-7";
    offer.kind = "model";
    offer.name = "Packaged";
    offer.version = "7";
    offer.download_url = fixture.base() + "/downloads/ai-server/models/packaged-7.zip";
    offer.weights = "model/weights.gguf";
    offer.compatible_engines = {"llama-engine-1.2.0-linux-x86_64"};
    offer.context = 4096;
    offer.license = "MIT";
    // The size and digest describe the text packed below: "GGUF weights" is 12 bytes long.
    offer.artifacts = {Artifact{"model/weights.gguf", 12, sha256_hex("GGUF weights"), std::nullopt}};
    package = test_support::make_zip({unix_entry("package.json", json::write_compact(package_identity_of_offer(offer)), 0100644),
                                      unix_entry("model/weights.gguf", "GGUF weights", 0100644)});
    // Size and digest can be set only once the archive exists, because the archive itself contains
    // the identity built from the offer.
    offer.download_bytes = package.size();
    offer.sha256 = sha256_hex(package);
    service.put("/downloads/ai-server/models/packaged-7.zip", Resource{200, package});
  }
  test_support::MinisignKeys keys;
  Offer offer;
  std::string package;
};

TEST_F(SignedPackageInstall, AForeignKeyDeletesTheDownloadAndTheTrustedKeyInstalls) {
  test_support::MinisignKeys foreign;
  // The foreign key signs the very bytes that are served, so the digest matches and the signature
  // alone causes the refusal.
  offer.signature = base64_encode(foreign.sign(package));
  EXPECT_EQ(install(offer), std::unexpected(ApiError{"INVALID_SIGNATURE", 400}));
  EXPECT_FALSE(fs::exists(part_of(offer, offer.sha256)));
  EXPECT_EQ(staging_left(), std::vector<std::string>{});

  offer.signature = base64_encode(keys.sign(package));
  EXPECT_EQ(install(offer), Result<void>{});
  const fs::path folder = data.path() / "models" / offer.id;
  EXPECT_EQ(platform::testing::read_file(folder / "model/weights.gguf"), "GGUF weights");
  // The identity file serves the check of the package and is not carried into the installed
  // folder, where offer.json records the offer instead.
  EXPECT_FALSE(fs::exists(folder / "package.json"));
  EXPECT_EQ(platform::testing::read_file(folder / "offer.json"), offer_file_text(offer));
}

// A start after installations were cut short: their staging folders go from
// the downloads folder of the data directory and of every root of the
// layout. The rest stays: download files, things merely named alike, a link,
// and a staging folder whose installation still runs elsewhere.
TEST(InterruptedInstallations, TheirStagingFoldersGoAtStart) {
  const fs::path data = fs::canonical(temp_folder("interrupted-data"));
  const fs::path root = fs::canonical(temp_folder("interrupted-root"));
  const fs::path located = fs::canonical(temp_folder("interrupted-located"));
  ASSERT_TRUE(prepare_storage_root(root));
  ASSERT_TRUE(prepare_storage_root(located));
  // The layout names root as the main storage and places models/kept in located, so a start has
  // three downloads folders to clear: those of data, root and located.
  write_file(data / layout_file_name, R"({"revision":3,"root":")" + root.string() +
                                          R"(","locations":{"models/kept":")" + located.string() +
                                          R"("},"transaction":null})");
  // These names are install- or model- followed by six letters or digits.
  const std::vector<fs::path> cut_short{data / "downloads/install-AbC123", root / "downloads/model-x9Y8z7",
                                        located / "downloads/model-Loc123", root / "downloads/install-000000"};
  for (const auto& folder : cut_short) write_file(folder / "engine/bin/llama-server", "unpacked");
  const fs::path outside = temp_folder("interrupted-outside");
  write_file(outside / "keep", "kept");
  // The link's name fits the staging pattern, but following it would delete files outside the
  // storage.
  fs::create_directory_symlink(outside, root / "downloads/install-LnK123");
  // Near misses: a download file, suffixes of five and seven characters, six characters that
  // include dashes, another prefix, and a fitting name outside the downloads folder.
  const std::vector<fs::path> kept{root / "downloads/m1-0123.part", root / "downloads/install-AbC12",
                                   root / "downloads/install-AbC1234", root / "downloads/model-a-b-c-",
                                   root / "downloads/other-AbC123", root / "install-AbC123"};
  for (const auto& file : kept) write_file(file, "kept");
  const fs::path running = root / "downloads/install-Run123";
  fs::create_directories(running);
  write_file(running / "part", "kept");
  // flock belongs to the open file description, so this lock also blocks an attempt through
  // another open in the same process. The descriptor stays open until after the checks, since
  // closing it releases the lock.
  const int held = ::open(running.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(prepare_data_directory(data));
  // symlink_status looks at the entry itself, so even a dangling link left under this name would
  // count as existing.
  for (const auto& folder : cut_short) EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
  for (const auto& file : kept) EXPECT_EQ(platform::testing::read_file(file), "kept") << file;
  EXPECT_TRUE(fs::is_symlink(root / "downloads/install-LnK123"));
  EXPECT_EQ(platform::testing::read_file(outside / "keep"), "kept");
  EXPECT_EQ(platform::testing::read_file(running / "part"), "kept") << "its installation still runs";
  ::close(held);
}

}  // namespace
}  // namespace tavrin::testing
