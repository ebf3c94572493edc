/*
 * Exercises the server's start and the state it keeps, against real files in temporary folders.
 * Most tests lay out a data directory, run prepare_data_directory and load_app_state over it, then
 * compare the state in memory with what is on disk; loading the same folder again stands for a
 * restart. The fixture's clock is a plain number, so stored times can be compared exactly. Later
 * tests drive operations, the diagnostic log and the listener through the loaded state, while
 * path, digest and settings publication checks need no loaded state.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <map>
#include <thread>

#include "ai-core/json/json.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-server/startup/corrupt_state_file.hpp"
#include "ai-server/startup/diagnostics.hpp"
#include "ai-server/startup/main_body.hpp"
#include "ai-server/startup/operations.hpp"
#include "ai-server/startup/path_containment.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tests/kept_job_records.hpp"
#include "ai-server/tests/server_process.hpp"

using namespace tavrin;
using namespace tavrin::server;
using namespace tavrin::testing;
namespace fs = std::filesystem;

namespace {

// The returned pointer refers to one static string that the next call overwrites, so a caller must
// use or copy the text before asking for another offer. The id and kind go in without escaping, so
// they must not hold quotes or backslashes.
const char* minimal_offer(const std::string& id, const std::string& kind) {
  static std::string text;
  text = R"({"id":")" + id + R"(","kind":")" + kind + R"(","name":"n","version":"1","platform":null,"architecture":null,)"
         R"("backend":null,"download_url":"https://x","download_bytes":1,"sha256":")" + std::string(64, 'a') +
         R"(","signature":"","artifacts":[{"path":"w.gguf","bytes":1,"sha256":")" + std::string(64, 'a') +
         R"(","mode":null}],"executable":null,"weights":"w.gguf","projector":null,"chat_template":null,)"
         R"("compatible_engines":["e"],"capabilities":[],"context":4096,"license":"l"})";
  return text.c_str();
}

class StateTest : public ::testing::Test {
 protected:
  fs::path data = temp_folder("state");
  // Read through the clock that load() hands to the state, so tests can compare stored times with
  // it exactly, as JobLimitAndRestore does for completed_at.
  std::uint64_t now = 1'000'000;

  // Runs a whole start over whatever the test has put in the data folder. Called twice in one
  // test, it acts as a restart over the files the first start left.
  AppState load() {
    auto paths = prepare_data_directory(data);
    EXPECT_TRUE(paths) << paths.error().code;
    // The clock captures the fixture and not the number, so the state must not use it after the
    // fixture is gone.
    auto state = load_app_state(*paths, [this] { return now; });
    EXPECT_TRUE(state) << (state ? "" : state.error().code);
    return std::move(*state);
  }
};

TEST_F(StateTest, FreshDirectoryCreatesOnlySettingsAndSecurity) {
  AppState state = load();
  EXPECT_TRUE(fs::exists(data / "settings.json"));
  // An empty job table is written on the first start too, while profiles.json is not created until
  // something needs it.
  EXPECT_TRUE(fs::exists(data / "jobs.json"));
  EXPECT_FALSE(fs::exists(data / "profiles.json"));
  EXPECT_EQ(state.security_snapshot()->secret.size(), 43u);
  EXPECT_TRUE(state.local_hosts->contains("localhost"));
  EXPECT_TRUE(state.local_hosts->contains("::1"));
  EXPECT_FALSE(state.update_pending->load());
}

TEST_F(StateTest, DefaultModelRuleAtStartAndOnInstall) {
  write_file(data / "models/alpha/offer.json", minimal_offer("alpha", "model"));
  // A plain file beside the component folders is passed over: it neither fails the start nor
  // counts as installed.
  write_file(data / "models/notes.txt", "not a component");
  AppState state = load();
  ASSERT_EQ(state.shared->value.installed.size(), 1u);
  EXPECT_EQ(state.settings().default_model, "alpha");
  // A fresh settings record has revision 1; choosing the only installed model as default is a
  // change of its own and takes it to 2.
  EXPECT_EQ(state.settings().revision, 2u);
  EXPECT_NE(read_file(data / "settings.json").find("\"default_model\": \"alpha\""), std::string::npos);

  auto offer = json::read_json<Offer>(minimal_offer("beta", "model"));
  ASSERT_TRUE(offer);
  ASSERT_TRUE(register_installed_component(state, *offer));
  // A default that is already set stays: the second model is added to the installed list, but
  // neither the default nor the revision moves.
  EXPECT_EQ(state.settings().default_model, "alpha");
  EXPECT_EQ(state.settings().revision, 2u);
  // Registering the same offer again must not add a second entry, so the list stays at alpha and
  // beta.
  ASSERT_TRUE(register_installed_component(state, *offer));
  EXPECT_EQ(state.shared->value.installed.size(), 2u);
}

TEST_F(StateTest, FirstInstalledModelBecomesTheDefaultForTheNextReader) {
  AppState state = load();
  const auto before = state.settings_snapshot();
  ASSERT_FALSE(before->default_model);
  // The engine is registered first to show that only a model can fill an empty default; a rule
  // that took any component would pick runner.
  auto engine = json::read_json<Offer>(minimal_offer("runner", "engine"));
  auto model = json::read_json<Offer>(minimal_offer("alpha", "model"));
  ASSERT_TRUE(engine && model);
  ASSERT_TRUE(register_installed_component(state, *engine));
  EXPECT_FALSE(state.settings().default_model);
  ASSERT_TRUE(register_installed_component(state, *model));
  EXPECT_EQ(state.settings().default_model, "alpha");
  EXPECT_EQ(state.settings().revision, before->revision + 1);
  // A snapshot taken earlier stays as it was.
  EXPECT_FALSE(before->default_model);
}

TEST(PublishedRecord, ReadersSeeWholeVersionsWhileItChanges) {
  Settings first;
  // Revision 0 with no hosts is the one version that does not name itself in its host list, which
  // is why the readers' check treats it apart.
  first.revision = 0;
  first.allowed_hosts.clear();
  Published<Settings> published(first);
  std::mutex writer_lock;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Kept per reader: one thread must never see an older revision after a newer one, though it
      // may miss versions or see the same one many times.
      std::uint64_t last = 0;
      while (!done.load()) {
        const auto settings = published.snapshot();
        // Each version names its revision in its only allowed host; revisions never go back.
        const bool whole = settings->revision == 0 ? settings->allowed_hosts.empty()
                                                   : settings->allowed_hosts == std::vector<std::string>{
                                                                                    std::to_string(settings->revision)};
        if (!whole || settings->revision < last) ++torn;
        last = settings->revision;
      }
    });
  }
  for (std::uint64_t revision = 1; revision <= 2000; ++revision) {
    std::lock_guard lock(writer_lock);
    // Both fields are changed in a private copy and published in one step. Changing the published
    // record in place would let a reader see, say, revision 7 with host "6".
    Settings next = *published;
    next.revision = revision;
    next.allowed_hosts = {std::to_string(revision)};
    published.replace(std::move(next));
  }
  // The readers loop until this is set, so it has to come before the joins or they would never
  // return.
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(published.snapshot()->revision, 2000u);
}

TEST_F(StateTest, TwoModelsChooseNoDefault) {
  write_file(data / "models/alpha/offer.json", minimal_offer("alpha", "model"));
  write_file(data / "models/beta/offer.json", minimal_offer("beta", "model"));
  AppState state = load();
  EXPECT_FALSE(state.settings().default_model);
  // With two candidates no choice is made, so the revision stays at its first value and no
  // settings change is recorded.
  EXPECT_EQ(state.settings().revision, 1u);
}

// One folder layout and the result expected from scanning it. An empty offer means that the folder
// exists without an offer.json.
struct ComponentCase {
  // Becomes part of the test's name, so it must be unique in the list and hold only letters,
  // digits and underscores.
  std::string name;
  // Relative to the data folder. The first part, models or engines, sets the kind that the offer
  // must have, and the last part the id.
  std::string folder;
  std::string offer;
  std::string code;  // empty: loads
};

class InstalledComponents : public StateTest, public ::testing::WithParamInterface<ComponentCase> {};

TEST_P(InstalledComponents, Scan) {
  const auto& c = GetParam();
  fs::create_directories(data / c.folder);
  if (!c.offer.empty()) write_file(data / c.folder / "offer.json", c.offer);
  auto paths = prepare_data_directory(data);
  ASSERT_TRUE(paths);
  // The scan is called directly and not through load(), because load() expects success and these
  // cases need the error code.
  auto offers = load_installed_components(**paths);
  if (c.code.empty()) {
    EXPECT_TRUE(offers) << offers.error().code;
  } else {
    ASSERT_FALSE(offers);
    EXPECT_EQ(offers.error().code, c.code);
  }
}

// Each refused case breaks one rule. The name with a space matches its offer's id, so only the
// name itself can be the cause; the model under engines has a matching id, so only its kind is
// wrong. A folder without an offer is no error.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstalledComponents,
    ::testing::Values(ComponentCase{"no_offer_file", "models/alpha", "", ""},
                      ComponentCase{"space_in_name", "models/al pha", minimal_offer("al pha", "model"),
                                    "INVALID_COMPONENT_LOCATION"},
                      ComponentCase{"id_differs", "models/alpha", minimal_offer("beta", "model"),
                                    "INSTALLED_MANIFEST_CORRUPT"},
                      ComponentCase{"kind_differs", "engines/alpha", minimal_offer("alpha", "model"),
                                    "INSTALLED_MANIFEST_CORRUPT"},
                      ComponentCase{"not_json", "models/alpha", "{", "INSTALLED_MANIFEST_CORRUPT"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StateTest, LinkedComponentFolderIsSkipped) {
  write_file(data / "elsewhere/alpha/offer.json", minimal_offer("alpha", "model"));
  fs::create_directories(data / "models");
  // The link leads to a complete, matching offer, so the link itself is the only reason to leave
  // the component out. Skipping it does not fail the start.
  fs::create_directory_symlink(data / "elsewhere/alpha", data / "models/alpha");
  AppState state = load();
  EXPECT_TRUE(state.shared->value.installed.empty());
}

TEST_F(StateTest, JobLimitAndRestore) {
  const std::string job =
      R"({"id":"j","owner":"o","fingerprint":"f","idempotency":null,"receipt_hash":"r","created_at":1,)"
      R"("started_at":null,"completed_at":null,"status":"running","error":null,"result_unavailable":null,)"
      R"("model":"m","engine":"e","profile_revision":1,"priority":"interactive","kind":"inference"})";
  write_file(data / "jobs.json", "[" + job + "]");
  AppState state = load();
  ASSERT_EQ(state.shared->value.jobs.size(), 1u);
  // No job outlives the process that ran it, so a record still marked running is closed as failed
  // at load time, with the current clock as its completion time, and the file is updated to match.
  EXPECT_EQ(state.shared->value.jobs[0].metadata.status, JobStatus::failed);
  EXPECT_EQ(state.shared->value.jobs[0].metadata.error, "SERVER_RESTARTED");
  EXPECT_EQ(state.shared->value.jobs[0].metadata.completed_at, now);
  EXPECT_NE(read_file(data / "jobs.json").find("\"SERVER_RESTARTED\""), std::string::npos);

  std::string many = "[";
  // The loop runs to the limit inclusive, giving one record too many; the loop below stops one
  // short of that and must load. With a limit of 3, these would be 4 and 3 records. All share the
  // id "j", so repeated ids do not fail the load.
  for (std::size_t i = 0; i <= job_record_limit; ++i) many += (i ? "," : "") + job;
  write_file(data / "jobs.json", many + "]");
  auto paths = prepare_data_directory(data);
  EXPECT_EQ(load_jobs(**paths, now).error().code, "METADATA_LIMIT");
  many = "[";
  for (std::size_t i = 0; i < job_record_limit; ++i) many += (i ? "," : "") + job;
  write_file(data / "jobs.json", many + "]");
  EXPECT_TRUE(load_jobs(**paths, now));
}

// Every start brings settings.json, security.json and jobs.json to the
// writers' form; a file already in it, with the writers' mode, is left as it
// is (the same inode), and any other is written anew.
TEST_F(StateTest, StartRewritesOnlyStateFilesNotInTheWritersForm) {
  // This job has already failed, so a restart has nothing to restore in it. Any rewrite of the
  // file is then due to its form alone.
  const std::string job =
      R"({"id":"j","owner":"o","fingerprint":"f","idempotency":null,"receipt_hash":"r","created_at":1,)"
      R"("started_at":1,"completed_at":2,"status":"failed","error":"X","result_unavailable":null,)"
      R"("model":"m","engine":"e","profile_revision":1,"priority":"interactive","kind":"inference"})";
  write_file(data / "jobs.json", "[" + job + "]");
  (void)load();
  // The inode number tells a replaced file from an untouched one even when the text is identical,
  // which comparing contents could not show.
  const auto inode = [this](const char* name) {
    struct stat info {};
    EXPECT_EQ(::stat((data / name).c_str(), &info), 0) << name;
    return info.st_ino;
  };
  const char* files[] = {"settings.json", "security.json", "jobs.json"};
  std::map<std::string, ino_t> first;
  // Recorded after the first start, which has already turned the compact jobs.json into the
  // writers' form; the second start should find nothing to do.
  for (const char* name : files) first[name] = inode(name);
  (void)load();
  for (const char* name : files) EXPECT_EQ(inode(name), first[name]) << name << " was written again";

  // Compact text, a loosened mode: each is written again, in the writers' form and mode.
  const std::string settings = read_file(data / "settings.json");
  const std::string security = read_file(data / "security.json");
  // The same values without the writers' layout: the settings still parse to an equal record, so
  // only the form can trigger the rewrite.
  write_file(data / "settings.json", json::write_compact(*json::parse_value(settings)));
  ::chmod((data / "security.json").c_str(), 0644);
  write_file(data / "jobs.json", "[" + job + "]");
  (void)load();
  for (const char* name : files) EXPECT_NE(inode(name), first[name]) << name << " was left as it was";
  EXPECT_EQ(read_file(data / "settings.json"), settings);
  EXPECT_EQ(read_file(data / "security.json"), security);
  struct stat info {};
  ASSERT_EQ(::stat((data / "security.json").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and keeps the permission and
  // special bits, so the comparison is with the mode alone.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_NE(read_file(data / "jobs.json"), "[" + job + "]");
}

// Large files are read on threads of their own while the rest loads; the
// start still fails on the first file in its reading order, names that one,
// and writes nothing it read later.
TEST_F(StateTest, FilesReadBesideTheRestFailAndAreWrittenInTheirTurn) {
  for (int i = 0; i < 8; ++i) {
    const std::string id = "m" + std::to_string(i);
    write_file(data / "models" / id / "offer.json", minimal_offer(id, "model"));
  }
  // The blanks make the file large while it still parses as JSON; the fault is its single record,
  // an empty object with none of a job's fields.
  const std::string corrupt_jobs = "[" + std::string(70'000, ' ') + "{}]";
  write_file(data / "jobs.json", corrupt_jobs);
  // Valid JSON but no settings record. Both files are now unreadable as records, so the error must
  // name the one that comes first in reading order, whichever read finishes first.
  write_file(data / "settings.json", "null");
  auto paths = prepare_data_directory(data);
  ASSERT_TRUE(paths);
  auto failed = load_app_state(*paths, [this] { return now; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "STORAGE_CORRUPT");
  EXPECT_EQ(last_corrupt_state_file(), data / "settings.json");

  EXPECT_EQ(read_file(data / "jobs.json"), corrupt_jobs);

  // A jobs.json that does not read stops no start: it is kept beside itself.
  fs::remove(data / "settings.json");
  ::testing::internal::CaptureStderr();
  auto started = load_app_state(*paths, [this] { return now; });
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started) << started.error().code;
  ASSERT_EQ(started->damaged_job_files->size(), 1u);
  ASSERT_TRUE(started->damaged_job_files->front().copy);
  EXPECT_EQ(read_file(*started->damaged_job_files->front().copy), corrupt_jobs);
  // The damaged text survives in the copy, and the table itself starts again as an empty array.
  EXPECT_EQ(read_file(data / "jobs.json"), "[]");
  // Drops the state of the earlier start before the same folder is loaded again below.
  started = {};

  // A large table in another form is read, restored and written in the writers' form.
  const std::string job =
      R"({"id":"j","owner":"o","fingerprint":"f","idempotency":null,"receipt_hash":"r","created_at":1,)"
      R"("started_at":null,"completed_at":null,"status":"running","error":null,"result_unavailable":null,)"
      R"("model":"m","engine":"e","profile_revision":1,"priority":"interactive","kind":"inference"})";
  std::string many = "[";
  for (int i = 0; i < 400; ++i) many += (i ? "," : "") + job;
  write_file(data / "jobs.json", many + "]");
  AppState state = load();
  ASSERT_EQ(state.shared->value.jobs.size(), 400u);
  EXPECT_EQ(state.shared->value.jobs[399].metadata.error, "SERVER_RESTARTED");
  EXPECT_EQ(state.shared->value.installed.size(), 8u);
  // Compares the whole file with the text built from the table in memory, so a lost, reordered or
  // unrestored record among the 400 would show.
  EXPECT_EQ(read_file(data / "jobs.json"), server::table_jobs_file_text(state.shared->value.jobs));
}

TEST_F(StateTest, PendingUpdateNullIsAbsentAndMaintenanceGates) {
  write_file(data / "updates/pending.json", "null");
  // JSON null in this file means that no update is pending, unlike in settings.json, where null
  // fails the start.
  EXPECT_FALSE(load().update_pending->load());
  write_file(data / "updates/pending.json",
             R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":5})");
  AppState state = load();
  EXPECT_TRUE(state.update_pending->load());
  // A pending update with maintenance set also marks the shared state as updating, apart from the
  // update_pending flag.
  EXPECT_TRUE(state.shared->value.updating);
}

TEST_F(StateTest, SaveNullAndNoFinalLineFeed) {
  // No start has run yet, so the call has to work in a folder that prepare_data_directory has not
  // touched.
  ASSERT_TRUE(save_null_state_file(data, "tls/dns-pending.json"));
  EXPECT_EQ(read_file(data / "tls/dns-pending.json"), "null");
  // The comma runs a full start first, so that settings.json exists, and then passes on only the
  // path.
  auto settings = read_file((load(), data / "settings.json"));
  EXPECT_NE(settings.back(), '\n');
}

// ---------------------------------------------------------------- operations

TEST_F(StateTest, OperationsLifecycle) {
  AppState state = load();
  auto first = start_operation(state, "install", "alpha", 1000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 36u);
  // A running operation blocks another with the same kind and target, whatever its total: 1 here
  // against 1000. A different target, as below, may start.
  EXPECT_EQ(start_operation(state, "install", "alpha", 1).error(), (ApiError{"OPERATION_IN_PROGRESS", 409}));
  EXPECT_TRUE(start_operation(state, "install", "beta", 1));
  // A step that starts with bytes kept shows them at once, never less than before.
  ASSERT_TRUE(restart_operation_progress(state, *first, 100, 400));
  // The step's offset and the bytes already kept add up: 100 + 400 = 500.
  EXPECT_EQ(state.shared->value.operations[*first].bytes, 500u);
  ASSERT_TRUE(restart_operation_progress(state, *first, 100));
  ASSERT_TRUE(advance_operation_progress(state, *first, "downloading", 50));
  // Progress is counted from the offset given at the restart: 100 + 50 = 150. The 400 from the
  // earlier restart no longer count.
  EXPECT_EQ(state.shared->value.operations[*first].bytes, 150u);
  ASSERT_TRUE(advance_operation_progress(state, *first, "downloading", 5000));
  // 100 + 5000 would pass the operation's total, so the count is held at 1000.
  EXPECT_EQ(state.shared->value.operations[*first].bytes, 1000u);
  EXPECT_EQ(advance_operation_progress(state, "nope", "x", 1).error(), (ApiError{"UNKNOWN_OPERATION", 400}));
  finish_operation(state, *first, std::unexpected(ApiError{"DOWNLOAD_FAILED", 503}));
  EXPECT_EQ(state.shared->value.operations[*first].status, "failed");
  // Finishing frees the kind and target, so alpha can be tried again although its failed record is
  // still there.
  EXPECT_TRUE(start_operation(state, "install", "alpha", 1));

  const std::string file = read_file(data / "operations.json");
  EXPECT_NE(file.find("\"error\": \"DOWNLOAD_FAILED\""), std::string::npos);
  EXPECT_NE(file.find("\"result\": null"), std::string::npos);
  // The offset serves only the running process and is left out of the stored record.
  EXPECT_EQ(file.find("resume_offset"), std::string::npos);
}

TEST_F(StateTest, CancelledCalibrationAndCancelledSuccess) {
  AppState state = load();
  // Same target but different kinds, so the two do not block each other.
  auto calibration = start_operation(state, "calibration", "m", 0);
  auto install = start_operation(state, "install", "m", 10);
  state.shared->value.operations[*calibration].cancelled = true;
  state.shared->value.operations[*install].cancelled = true;
  EXPECT_EQ(advance_operation_progress(state, *install, "x", 1).error().code, "OPERATION_CANCELLED");
  // Both finish with a result after being cancelled. The calibration still ends as cancelled,
  // while the installation keeps its success and its bytes are brought up to the total of 10.
  finish_operation(state, *calibration, json::Value(1));
  finish_operation(state, *install, json::Value(1));
  EXPECT_EQ(state.shared->value.operations[*calibration].status, "cancelled");
  EXPECT_EQ(state.shared->value.operations[*calibration].error, "OPERATION_CANCELLED");
  EXPECT_EQ(state.shared->value.operations[*install].status, "completed");
  EXPECT_EQ(state.shared->value.operations[*install].bytes, 10u);
}

TEST_F(StateTest, OperationLimitPrunesOnlyOldFinishedOperations) {
  AppState state = load();
  auto& registry = state.shared->value.operations;
  for (std::size_t i = 0; i < operation_limit; ++i) {
    Operation op;
    op.id = "op-" + std::to_string(1000 + i);
    op.kind = "install";
    op.target = op.id;
    op.status = "running";
    // Puts every entry at 913,600, well before the clock. Age alone does not free a place: while
    // all are running, a new operation is refused.
    op.created_at = now - 86'400;
    registry.emplace(op.id, op);
  }
  EXPECT_EQ(start_operation(state, "install", "new", 0).error(), (ApiError{"OPERATION_LIMIT", 429}));
  registry.begin()->second.status = "completed";
  auto started = start_operation(state, "install", "new", 0);
  ASSERT_TRUE(started) << started.error().code;
  // One finished entry was removed and the new one took its place, so the registry is full again
  // and not over its limit.
  EXPECT_EQ(registry.size(), operation_limit);
}

TEST_F(StateTest, FailedStartKeepsNoOperation) {
  AppState state = load();
  fs::create_directories(data / "operations.json" / "blocker");  // a folder where the file must go
  // The record has to reach the disk for the start to count. When the write fails, the entry is
  // taken out of memory too, or it would block later attempts at the same target.
  EXPECT_FALSE(start_operation(state, "install", "x", 0));
  EXPECT_TRUE(state.shared->value.operations.empty());
}

TEST_F(StateTest, RestartFailsRunningOperationsButUpdates) {
  // Four outcomes of a restart: a, an installation without a plan, fails; b, an update, keeps
  // running; c, an installation with a plan, stays running to be resumed; d has a plan but was
  // cancelled, so it ends. The unknown field in a and the absent cancelled flag in b must not stop
  // the file from loading.
  write_file(data / "operations.json",
             R"({"a":{"id":"a","kind":"install","target":"t","status":"running","phase":"downloading","bytes":5,)"
             R"("total":9,"created_at":1,"extra":1},"b":{"id":"b","kind":"update","target":"t","status":"running",)"
             R"("phase":"p","bytes":0,"total":0,"created_at":1},)"
             // An installation with its plan, tried again when the server stopped; another one cancelled.
             R"("c":{"id":"c","kind":"install","target":"u","status":"running","phase":"downloading","bytes":5,)"
             R"("total":9,"created_at":2,"retry":{"attempt":2,"attempts":5,"reason":"DOWNLOAD_FAILED","next_attempt_at":9},)"
             R"("plan":{"offers":[{"id":"u"}],"resumed_with":4}},)"
             R"("d":{"id":"d","kind":"install","target":"v","status":"running","phase":"downloading","bytes":5,)"
             R"("total":9,"created_at":3,"cancelled":true,"plan":{"offers":[]}}})");
  AppState state = load();
  auto& operations = state.shared->value.operations;
  EXPECT_EQ(operations["a"].status, "failed");
  EXPECT_EQ(operations["a"].error, "SERVER_RESTARTED");
  EXPECT_EQ(operations["a"].phase, "downloading");
  EXPECT_EQ(operations["b"].status, "running");
  EXPECT_FALSE(operations["b"].cancelled);
  EXPECT_EQ(operations["c"].status, "running");
  // The wait for a next attempt belonged to the stopped process, so it is cleared, while the plan
  // needed to resume is kept.
  EXPECT_EQ(operations["c"].retry, std::nullopt);
  ASSERT_TRUE(operations["c"].plan);
  EXPECT_EQ(json::write_compact(operations["c"].plan->offers), R"([{"id":"u"}])");
  EXPECT_EQ(operations["c"].plan->resumed_with, 4u);
  EXPECT_EQ(operations["d"].status, "cancelled");
  EXPECT_EQ(operations["d"].error, "OPERATION_CANCELLED");
  // An ended operation has nothing to resume, so its plan is dropped.
  EXPECT_FALSE(operations["d"].plan);
}

// ---------------------------------------------------------------- diagnostics

TEST_F(StateTest, DiagnosticLogSwitchAndRotation) {
  AppState state = load();
  // Logging is off by default, and an event must then not even create the folder.
  write_diagnostic_event(state, "settings_saved");
  EXPECT_FALSE(fs::exists(data / "diagnostics"));
  Settings logging = state.settings();
  logging.diagnostic_logs = true;
  state.shared->value.settings.replace(logging);
  write_diagnostic_event(state, "engine_start", "m", std::nullopt, "cpu");
  const fs::path log = data / "diagnostics/server.jsonl";
  EXPECT_EQ(read_file(log), R"({"timestamp":1000000,"event":"engine_start","model":"m","engine":null,"code":"cpu"})"
                            "\n");
  // One byte under the limit: the size is checked before writing, so the event is still appended
  // here and the file may end up over the limit by that line.
  write_file(log, std::string(diagnostic_rotate_bytes - 1, 'x'));
  write_diagnostic_event(state, "a");
  EXPECT_FALSE(fs::exists(data / "diagnostics/server.1.jsonl"));
  // Each pass fills the log to the limit with its own digit and forces a rotation. After three
  // passes the log is new, server.1 holds '2', server.2 holds '1', and the file of '0' has been
  // dropped.
  for (int i = 0; i < 3; ++i) {
    write_file(log, std::string(diagnostic_rotate_bytes, static_cast<char>('0' + i)));
    write_diagnostic_event(state, "b");
  }
  EXPECT_EQ(read_file(log).rfind("{\"timestamp\"", 0), 0u);
  EXPECT_EQ(read_file(data / "diagnostics/server.1.jsonl")[0], '2');
  EXPECT_EQ(read_file(data / "diagnostics/server.2.jsonl")[0], '1');
  EXPECT_FALSE(fs::exists(data / "diagnostics/server.3.jsonl"));
}

// ---------------------------------------------------------------- paths

TEST(PathContainment, ResolvesInsideAndRefusesLinks) {
  const fs::path root = temp_folder("paths");
  write_file(root / "a/file.bin", "abc");
  write_file(root / "inside.txt", "x");
  fs::create_directory_symlink(root / "a", root / "link");
  auto resolved = resolve_path_under_root(root, "a/file.bin");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, fs::canonical(root / "a/file.bin"));
  // The link points to a folder inside the root, yet it is refused: links are not followed at all,
  // wherever they lead.
  EXPECT_EQ(resolve_path_under_root(root, "link/file.bin").error().code, "INVALID_PATH");
  // This would end at an existing file within the root, so the refusal is for the parent step
  // itself. A path that is merely absent gives a different code.
  EXPECT_EQ(resolve_path_under_root(root, "a/../inside.txt").error().code, "INVALID_PATH");
  EXPECT_EQ(resolve_path_under_root(root, "missing").error().code, "STORAGE_UNAVAILABLE");
}

TEST(FileDigest, SizeThenDigest) {
  const fs::path root = temp_folder("digest");
  write_file(root / "empty", "");
  write_file(root / "abc", "abc");
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // The star reads the answer, true or false for a match; without it, as in the last check, the
  // test is whether the file could be examined at all.
  EXPECT_TRUE(*verify_file_digest(root / "empty", 0, empty_digest));
  EXPECT_TRUE(*verify_file_digest(root / "abc", 3, abc_digest));
  EXPECT_FALSE(*verify_file_digest(root / "abc", 4, abc_digest));
  EXPECT_FALSE(*verify_file_digest(root / "abc", 3, empty_digest));
  std::string upper = abc_digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Only lower-case hex matches; the same digest in capitals counts as a mismatch.
  EXPECT_FALSE(*verify_file_digest(root / "abc", 3, upper));
  EXPECT_FALSE(verify_file_digest(root / "missing", 0, empty_digest));
}

// ---------------------------------------------------------------- listener loop

TEST_F(StateTest, ListenerFollowsPortChangesAndKeepsOldSocketsWhenTheNewPortIsTaken) {
  AppState state = load();
  const unsigned short first = free_port();
  auto set_port = [&](unsigned short port) {
    // The server's threads use the shared state at the same time, so the change is made under its
    // mutex, from copy to replacement.
    std::lock_guard lock(state.shared->mutex);
    Settings settings = *state.shared->value.settings;
    settings.port = port;
    state.shared->value.settings.replace(settings);
  };
  set_port(first);
  boost::asio::io_context runtime(2);
  std::vector<std::thread> threads;
  // On a strand: the server runs its main body on one thread.
  auto future = boost::asio::co_spawn(boost::asio::make_strand(runtime), serve_async_main(state), boost::asio::use_future);
  // The threads start after the coroutine has been spawned, since run() returns at once when the
  // context has no work.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime.run(); });
  // Polls for up to about three seconds, besides the time the checks take, because the listener
  // notices a new port some time after it is set.
  auto wait_for = [](auto predicate) {
    for (int i = 0; i < 300 && !predicate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return predicate();
  };
  EXPECT_TRUE(wait_for([&] { return http_get("127.0.0.1", first, "/").has_value(); }));

  const unsigned short second = free_port();
  set_port(second);
  EXPECT_TRUE(wait_for([&] { return http_get("127.0.0.1", second, "/").has_value(); }));
  EXPECT_TRUE(wait_for([&] { return !http_get("127.0.0.1", first, "/").has_value(); }));

  // A port held by another program: the server keeps serving where it was.
  ServerProcess holder({"--data-dir", temp_folder("holder").string(), "--port", std::to_string(first)});
  // Its first line is read before the port is changed, so the holder has come up by the time the
  // server tries that port.
  ASSERT_TRUE(holder.read_line());
  set_port(first);
  // A refused change gives no sign to poll for, so a fixed wait gives the server time to try. Only
  // the second port is then checked, as the first would be answered by the holder.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(http_get("127.0.0.1", second, "/").has_value());

  state.shutdown.cancel();
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(future.get().has_value());
  // Makes run() return on both threads, which have to be joined before their thread objects are
  // destroyed.
  runtime.stop();
  for (auto& t : threads) t.join();
}

}  // namespace
