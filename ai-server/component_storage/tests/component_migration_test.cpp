/*
 * Tests moving components to a new root and recovering a move that was cut short. The Migration
 * tests run whole moves on a small model and engine, and use the progress callback both to record
 * phases and to inject faults. The journal tests spoil one valid journal in different ways. The
 * recovery tests lay out the files, markers and journal of an interrupted move by hand, then check
 * whether recovery undoes it, finishes it or stops with the journal kept.
 */
#include "ai-server/component_storage/component_migration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai-server/component_storage/storage_plan.hpp"
#include "ai-server/component_storage/tests/storage_fixture.hpp"
#include "ai-server/startup/storage.hpp"
#include "test-support/unprivileged.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace storage_testing;
using tavrin::testing::read_file;
using tavrin::testing::temp_folder;
using tavrin::testing::write_file;

// Another file system when one is at hand, so that a move has to copy.
fs::path other_volume(const std::string& name) {
  // "/dev/shm" is normally a memory file system, where a rename from the disk fails and the data
  // must be copied. The process id and random part keep parallel runs apart. Without write access
  // there, an ordinary temporary folder serves, and the move may then stay on one file system.
  const fs::path shm = "/dev/shm";
  if (::access(shm.c_str(), W_OK) == 0) {
    const fs::path folder = shm / ("tavrin-test-" + name + "-" + std::to_string(::getpid()) + "-" + random_token().substr(0, 8));
    fs::create_directories(folder);
    return folder;
  }
  return temp_folder(name);
}

// Lists leftovers such as the staging folder ".tavrin-migration-<id>". A missing folder gives an
// empty list, because the iterator would throw on it. Callers compare with an empty vector so that
// a failure prints the paths.
std::vector<std::string> traces_under(const fs::path& folder) {
  std::vector<std::string> found;
  if (!fs::exists(folder)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".tavrin-")) found.push_back(entry.path().string());
  return found;
}

// Phase and byte count of the reports in the order they came, repeats included.
struct Recorded {
  std::vector<std::pair<std::string, std::uint64_t>> reports;
};

// The callback keeps a reference, so `recorded` must outlive the migration that calls it.
MigrationProgress recording(Recorded& recorded) {
  return [&recorded](std::string_view phase, std::uint64_t bytes) -> Result<void> {
    recorded.reports.emplace_back(std::string(phase), bytes);
    return {};
  };
}

// Starts with a model and an engine installed in the fixture's root and a download cache for the
// model, with the target on another volume where possible.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    model = make_offer("m1", "model", model_files);
    engine = make_offer("e1", "engine", engine_files);
    install_component(fixture.root(), model, model_files);
    install_component(fixture.root(), engine, engine_files);
    // The name joins the offer's id and digest. The content "partial" is not what that digest
    // stands for, so a test that expects the cache to be deleted has to replace it.
    cache = fixture.data / "downloads" / (model.id + "-" + model.sha256 + ".part");
    write_file(cache, "partial");
    target = other_volume("migration");
  }
  // The target may lie in "/dev/shm", outside the fixture's folders, so it is removed here.
  void TearDown() override { fs::remove_all(target); }

  // Resolving really makes the folder "new" under the target. The revision is read at the time of
  // the call, so it agrees with the layout unless a test changes it. The last field leaves the
  // move without a step observer.
  MigrationRequest request(bool move, MigrationProgress progress) {
    auto root = resolve_storage_root(*fixture.paths, (target / "new").string());
    EXPECT_TRUE(root) << root.error().code;
    return MigrationRequest{*root, fixture.paths->storage.revision, move, {model, engine}, std::move(progress), nullptr};
  }

  StorageFixture fixture;
  Offer model;
  Offer engine;
  fs::path cache;
  fs::path target;
};

// The whole successful path: contents, file modes, removal of the old copies, the new layout in
// memory and on disk, and the order of the reports.
TEST_F(Migration, MoveCopiesEveryComponentAndCleansUpAfterTheSwitch) {
  // Taken before the run, because the switch changes the layout's root.
  const fs::path old_root = fixture.root();
  Recorded recorded;
  auto req = request(true, recording(recorded));
  // A cache file is deleted only when it matches its record: give the
  // package the digest the file's name claims.
  fs::remove(cache);
  // The digest is computed from these 4096 bytes, so the name of the new cache file tells the
  // truth about its content. The model is installed again so that the offer on disk carries the
  // same digest.
  const std::string package(4096, 'p');
  model.sha256 = sha256_hex(package);
  install_component(old_root, model, model_files);
  cache = fixture.data / "downloads" / (model.id + "-" + model.sha256 + ".part");
  write_file(cache, package);
  // The request was built with the earlier model, so it is given the changed one.
  req.components = {model, engine};

  auto result = run_component_migration(*fixture.paths, req);
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(json::write_compact(*result), R"({"changed":true,"moved":true,"cleanup_pending":false})");

  const fs::path new_root = req.root;
  for (const auto& [path, content] : model_files) EXPECT_EQ(read_file(new_root / "models/m1" / path), content);
  for (const auto& [path, content] : engine_files) EXPECT_EQ(read_file(new_root / "engines/e1" / path), content);
  EXPECT_TRUE(fs::exists(new_root / "models/m1/offer.json"));
  struct stat info {};
  ASSERT_EQ(::stat((new_root / "engines/e1/bin/engine.bin").c_str(), &info), 0);
  // The mask leaves the permission bits alone to compare. The engine binary must keep its execute
  // bit, while the model's weights end as 0600.
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "the engine stays executable";
  ASSERT_EQ(::stat((new_root / "models/m1/weights.gguf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_FALSE(fs::exists(old_root / "models/m1"));
  EXPECT_FALSE(fs::exists(old_root / "engines/e1"));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(fixture.data / journal_file_name));
  EXPECT_EQ(traces_under(new_root), std::vector<std::string>{});

  const Layout layout = fixture.paths->storage_copy();
  EXPECT_EQ(layout.root, new_root.string());
  EXPECT_EQ(layout.revision, 2u);
  // After a move the locations name the new root, whereas a change without a move points them at
  // the old one.
  EXPECT_EQ(layout.locations.at("models/m1"), new_root.string());
  EXPECT_EQ(layout.locations.at("engines/e1"), new_root.string());
  // A move leaves its id in the layout; recovery can then tell a committed move from one that
  // never switched.
  ASSERT_TRUE(layout.transaction);
  // The file is read back to show that memory and disk agree, since a restart has only the file.
  auto on_disk = read_layout(read_file(fixture.data / layout_file_name));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, layout);

  std::vector<std::string> phases;
  // Neighbouring repeats are merged: "copying", "copying", "verifying" becomes "copying",
  // "verifying". The pair appears twice in the expected list because two components are moved one
  // after the other.
  for (const auto& [phase, bytes] : recorded.reports)
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"copying", "verifying", "copying", "verifying", "publishing", "switching"}));
  // The offer.json files are copied too, so their sizes belong to the total; the cache file's size
  // does not. The final report carries the full sum.
  std::uint64_t total = 0;
  for (const auto& [path, content] : model_files) total += content.size();
  for (const auto& [path, content] : engine_files) total += content.size();
  total += fs::file_size(new_root / "models/m1/offer.json") + fs::file_size(new_root / "engines/e1/offer.json");
  EXPECT_EQ(recorded.reports.back().second, total);
}

// The root changes but the files do not move, so the layout must record the old root for both
// components; otherwise they would be looked for under the new one.
TEST_F(Migration, WithoutMovingPinsEveryComponentWhereItIs) {
  const fs::path old_root = fixture.root();
  Recorded recorded;
  auto req = request(false, recording(recorded));
  auto result = run_component_migration(*fixture.paths, req);
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(json::write_compact(*result), R"({"changed":true,"moved":false})");
  const Layout layout = fixture.paths->storage_copy();
  EXPECT_EQ(layout.root, req.root.string());
  EXPECT_EQ(layout.revision, 2u);
  EXPECT_EQ(layout.locations, (std::map<std::string, std::string>{{"engines/e1", old_root.string()},
                                                                   {"models/m1", old_root.string()}}));
  EXPECT_FALSE(layout.transaction);
  EXPECT_TRUE(fs::exists(old_root / "models/m1/weights.gguf"));
  // Preparing the root made this folder. is_empty throws when it is missing, so the line checks
  // that it exists as well.
  EXPECT_TRUE(fs::is_empty(req.root / "models"));
  // Nothing is copied, so there is one report, with zero bytes.
  EXPECT_EQ(recorded.reports, (std::vector<std::pair<std::string, std::uint64_t>>{{"switching", 0}}));
}

// The request claims revision 7 while the layout has another. The refusal must come before the
// journal, the layout file and the first progress report.
TEST_F(Migration, AnotherRevisionWritesNothing) {
  Recorded recorded;
  auto req = request(true, recording(recorded));
  req.revision = 7;
  auto result = run_component_migration(*fixture.paths, req);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{"REVISION_CONFLICT", 409}));
  EXPECT_FALSE(fs::exists(fixture.data / layout_file_name));
  EXPECT_FALSE(fs::exists(fixture.data / journal_file_name));
  EXPECT_TRUE(recorded.reports.empty());
}

// A move that fails part-way is undone: the old copies stay in use and the
// new root holds nothing of the move.
struct FailureCase {
  std::string name;
  std::string phase;  // the report at which the fault happens
  // Serves twice: it selects the fault to inject and is the error the move must return.
  std::string code;
};

// Takes the installed components from Migration and the fault from the parameter.
class MoveFailure : public Migration, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MoveFailure, IsUndone) {
  const fs::path old_root = fixture.root();
  // Filled in only after the request has been built. The callback holds it by reference and so
  // sees the final value when the move runs.
  fs::path new_root;
  bool struck = false;
  // Strikes once, at the first report of the chosen phase. Only the cancel case returns an error
  // itself; in the others the callback reports success and the migration has to notice the damage.
  auto progress = [&](std::string_view phase, std::uint64_t) -> Result<void> {
    if (struck || phase != GetParam().phase) return {};
    struck = true;
    if (GetParam().code == "OPERATION_CANCELLED") return std::unexpected(ApiError{"OPERATION_CANCELLED", 409});
    // The source is overwritten after its digest was taken, so the copied bytes no longer agree
    // with the inventory.
    if (GetParam().code == "INTEGRITY_FAILED") write_file(old_root / "models/m1/weights.gguf", std::string(3000, 'X'));
    if (GetParam().code == "COMPONENT_STORAGE_CONFLICT") {
      // Another owner's folder takes the place the engine is about to be published to.
      fs::create_directories(new_root / "engines/e1");
      write_file(new_root / "engines/e1/theirs.txt", "foreign");
    }
    return {};
  };
  auto req = request(true, progress);
  new_root = req.root;
  auto result = run_component_migration(*fixture.paths, req);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, GetParam().code);
  EXPECT_FALSE(fs::exists(fixture.data / journal_file_name));
  // The model must be absent from the new root whether the fault came before or after it was
  // published.
  EXPECT_FALSE(fs::exists(new_root / "models/m1"));
  EXPECT_EQ(traces_under(new_root), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(old_root / "engines/e1/bin/engine.bin"));
  EXPECT_TRUE(fs::exists(old_root / "models/m1/offer.json"));
  // The switch never happened: the layout in memory still names the old root, and no layout file
  // was written.
  EXPECT_EQ(fixture.paths->storage_copy().root, old_root.string());
  EXPECT_FALSE(fs::exists(fixture.data / layout_file_name));
  if (GetParam().code == "COMPONENT_STORAGE_CONFLICT") {
    EXPECT_EQ(read_file(new_root / "engines/e1/theirs.txt"), "foreign") << "a folder not of this move is left alone";
  }
}

// The last argument names the runs, for example Faults/MoveFailure.IsUndone/Cancelled. The names
// must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Faults, MoveFailure,
    ::testing::Values(FailureCase{"Cancelled", "copying", "OPERATION_CANCELLED"},
                      FailureCase{"CancelledWhilePublishing", "publishing", "OPERATION_CANCELLED"},
                      FailureCase{"SourceChangedAfterTheInventory", "copying", "INTEGRITY_FAILED"},
                      FailureCase{"DestinationAppeared", "publishing", "COMPONENT_STORAGE_CONFLICT"}),
    [](const auto& info) { return info.param.name; });

// An empty component list is still a move: the result says so, and neither staging folder nor
// journal may remain afterwards.
TEST_F(Migration, NothingToMoveStillSwitchesUnderAJournal) {
  auto req = request(true, [](std::string_view, std::uint64_t) -> Result<void> { return {}; });
  req.components = {};
  auto result = run_component_migration(*fixture.paths, req);
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(json::write_compact(*result), R"({"changed":true,"moved":true,"cleanup_pending":false})");
  EXPECT_EQ(traces_under(req.root), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fixture.data / journal_file_name));
}

// ------------------------------------------------------------ recovery

TEST(MigrationRecovery, WithoutAJournalThereIsNothing) {
  // Recovery succeeds with an empty optional, which storage_recovery_task also treats as success.
  StorageFixture fixture;
  auto recovered = recover_component_migration(*fixture.paths);
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(*recovered);
}

// An unreadable journal is refused and kept byte for byte, since it may be the only record of a
// half-finished move.
TEST(MigrationRecovery, AJournalThatIsNotJsonStays) {
  StorageFixture fixture;
  write_file(fixture.data / journal_file_name, "{not json");
  auto recovered = recover_component_migration(*fixture.paths);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), (ApiError{"STORAGE_CORRUPT", 503}));
  EXPECT_EQ(read_file(fixture.data / journal_file_name), "{not json");
}

// A journal as a move writes it, for a model of the fixture.
Journal sample_journal(const StorageFixture& fixture, const fs::path& new_root) {
  // The next layout is the previous one with three changes: the revision goes up by one, the root
  // is the new one, and the transaction is the journal's id. A journal that breaks one of these
  // links is refused.
  Journal journal;
  journal.id = new_uuid_v4();
  journal.previous = fixture.paths->storage;
  journal.next = journal.previous;
  journal.next.revision += 1;
  journal.next.root = new_root.string();
  journal.next.transaction = journal.id;
  journal::Entry entry;
  entry.key = "models/m1";
  entry.source = (fixture.root() / "models/m1").string();
  // Stands for a file of 3000 bytes of 'w'. RecoveryOfTraces replaces this list with the files
  // really installed.
  entry.files = {{"weights.gguf", 3000, sha256_hex(std::string(3000, 'w'))}};
  journal.entries.push_back(entry);
  return journal;
}

struct JournalCase {
  std::string name;
  // Changes a journal that is otherwise valid, so that the result can be put down to that change.
  std::function<void(Journal&)> spoil;
  std::string code;  // empty: accepted
};

class JournalCheck : public ::testing::TestWithParam<JournalCase> {};

TEST_P(JournalCheck, RefusesWhatNoMoveWrites) {
  StorageFixture fixture;
  const fs::path new_root = temp_folder("journal-root");
  Journal journal = sample_journal(fixture, new_root);
  GetParam().spoil(journal);
  // On success the check returns the staging folder, derived from the new root and the journal's
  // id.
  auto staging = check_migration_journal(*fixture.paths, journal);
  if (GetParam().code.empty()) {
    ASSERT_TRUE(staging) << staging.error().code;
    EXPECT_EQ(*staging, new_root / (".tavrin-migration-" + journal.id));
  } else {
    ASSERT_FALSE(staging);
    EXPECT_EQ(staging.error().code, GetParam().code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalCheck,
    ::testing::Values(
        JournalCase{"AsWritten", [](Journal&) {}, ""},
        JournalCase{"IdOfHexDigitsOnly",
                    [](Journal& j) {
                      // Dashes are not required and the letters may be of either case. The
                      // transaction follows the id here and in the next two cases, so that the
                      // form of the id is the one thing tested.
                      j.id = "0123456789ABCDEF0123456789abcdef";
                      j.next.transaction = j.id;
                    },
                    ""},
        JournalCase{"IdInBraces",
                    [](Journal& j) {
                      // The braces are accepted and stay in the name, so the staging folder
                      // becomes ".tavrin-migration-{...}".
                      j.id = "{" + j.id + "}";
                      j.next.transaction = j.id;
                    },
                    ""},
        JournalCase{"IdNotAUuid",
                    [](Journal& j) {
                      j.id = "not-a-uuid";
                      j.next.transaction = j.id;
                    },
                    "COMPONENT_STORAGE_CORRUPT"},
        JournalCase{"NoTransaction", [](Journal& j) { j.next.transaction.reset(); }, "COMPONENT_STORAGE_CORRUPT"},
        JournalCase{"RevisionSkips", [](Journal& j) { j.next.revision += 1; }, "COMPONENT_STORAGE_CORRUPT"},
        JournalCase{"SourceElsewhere", [](Journal& j) { j.entries[0].source = "/elsewhere/models/m1"; },
                    "COMPONENT_STORAGE_CORRUPT"},
        JournalCase{"FileLeavesItsFolder", [](Journal& j) { j.entries[0].files[0].path = "../x"; },
                    "COMPONENT_STORAGE_CORRUPT"},
        JournalCase{"ShortDigest", [](Journal& j) { j.entries[0].files[0].sha256 = "ab"; }, "COMPONENT_STORAGE_CORRUPT"},
        JournalCase{"CacheInAForeignFolder",
                    [](Journal& j) {
                      // Size and digest are well formed; the folder "/tmp" is what makes this
                      // cache entry unacceptable.
                      j.entries[0].caches.emplace_back("/tmp", journal::File{"x.part", 1, std::string(64, 'a')});
                    },
                    "COMPONENT_STORAGE_CORRUPT"},
        JournalCase{"BadKey", [](Journal& j) { j.entries[0].key = "Models/m1"; }, "INVALID_COMPONENT_LOCATION"},
        JournalCase{"NewRootMissing", [](Journal& j) { j.next.root = "/no/such/root"; }, "STORAGE_UNAVAILABLE"}),
    [](const auto& info) { return info.param.name; });

// Traces of a move cut at its various points, laid out by hand.
class RecoveryOfTraces : public ::testing::Test {
 protected:
  // Installs the model and writes a journal that matches it, but publishes nothing. A test then
  // adds the traces of the moment at which the move was cut.
  void SetUp() override {
    model = make_offer("m1", "model", model_files);
    install_component(fixture.root(), model, model_files);
    old_root = fixture.root();
    // Resolving also makes the "models" folder in the new root, which publish() needs as the
    // parent of its copy.
    new_root = *resolve_storage_root(*fixture.paths, temp_folder("traces").string());
    journal = sample_journal(fixture, new_root);
    journal.entries[0].files.clear();
    for (const auto& [path, content] : model_files) journal.entries[0].files.push_back({path, content.size(), sha256_hex(content)});
    const std::string offer_text = read_file(fixture.root() / "models/m1/offer.json");
    // The offer.json written at installation is not in model_files, so it is added by hand;
    // without it the journal would not know a file that lies in the component's folder.
    journal.entries[0].files.push_back({"offer.json", offer_text.size(), sha256_hex(offer_text)});
    // The last entry must move into place: "offer.json" sorts before "sub/template.txt" and
    // "weights.gguf".
    std::sort(journal.entries[0].files.begin(), journal.entries[0].files.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    write_file(fixture.data / journal_file_name, *journal_file_text(journal));
  }

  // A published copy with its marker, as a move leaves it before the switch.
  void publish(const std::string& marker) {
    // The marker holds the id of the move that made the copy. Passing any other text makes the
    // copy look like someone else's.
    fs::copy(fixture.root() / "models/m1", new_root / "models/m1", fs::copy_options::recursive);
    write_file(new_root / "models/m1" / owner_marker_name, marker);
  }

  // Switches only the layout in memory. That is enough for recovery to take the move as committed
  // and finish it; without this call it undoes the move.
  void commit() {
    std::unique_lock lock(fixture.paths->storage_lock);
    fixture.paths->storage = journal.next;
  }

  StorageFixture fixture;
  Offer model;
  // Tests that call commit() use this copy, because the layout then names the new root.
  fs::path old_root;
  fs::path new_root;
  Journal journal;
};

// Not committed, so the old copy wins: the published copy and the staging folder, both marked with
// the journal's id, are removed.
TEST_F(RecoveryOfTraces, UndoDeletesAPublishedCopyAndKeepsTheOldOne) {
  publish(journal.id);
  const fs::path staging = new_root / (".tavrin-migration-" + journal.id);
  fs::create_directories(staging / "models");
  write_file(staging / owner_marker_name, journal.id);
  auto recovered = recover_component_migration(*fixture.paths);
  ASSERT_TRUE(recovered) << recovered.error().code;
  // The first star opens the result, the second the optional; a found journal gives a report with
  // "committed".
  EXPECT_EQ(json::write_compact(**recovered), R"({"recovered":true,"committed":false})");
  EXPECT_FALSE(fs::exists(new_root / "models/m1"));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(fixture.root() / "models/m1/weights.gguf"));
  EXPECT_FALSE(fs::exists(fixture.data / journal_file_name));
}

// Committed, so the new copy wins: the old one is deleted and the marker taken off, while the
// layout keeps the transaction.
TEST_F(RecoveryOfTraces, FinishDeletesTheOldCopyAndTheMarkers) {
  publish(journal.id);
  commit();
  auto recovered = recover_component_migration(*fixture.paths);
  ASSERT_TRUE(recovered) << recovered.error().code;
  EXPECT_EQ(json::write_compact(**recovered), R"({"recovered":true,"committed":true})");
  EXPECT_FALSE(fs::exists(old_root / "models/m1"));
  EXPECT_FALSE(fs::exists(new_root / "models/m1" / owner_marker_name));
  EXPECT_EQ(read_file(new_root / "models/m1/weights.gguf"), model_files.at("weights.gguf"));
  EXPECT_EQ(fixture.paths->storage_copy().transaction, journal.id);
}

// Files the journal lists are deleted from the old copy, but the unknown notes.log blocks the
// removal of its folder. The journal stays, so recovery can be run again once the file is gone.
TEST_F(RecoveryOfTraces, FinishStopsAtAnExtraFileInTheOldCopyAndKeepsTheJournal) {
  publish(journal.id);
  commit();
  write_file(old_root / "models/m1/notes.log", "mine");
  auto recovered = recover_component_migration(*fixture.paths);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), (ApiError{"COMPONENT_UNMANAGED_FILES", 409}));
  EXPECT_EQ(read_file(old_root / "models/m1/notes.log"), "mine");
  EXPECT_FALSE(fs::exists(old_root / "models/m1/weights.gguf"));
  EXPECT_TRUE(fs::exists(fixture.data / journal_file_name));
}

// The new copy is checked in full before the old one is touched. After one file is lost from it,
// the old copy is the only complete one.
TEST_F(RecoveryOfTraces, FinishRefusesAMissingNewFileBeforeDeletingAnything) {
  publish(journal.id);
  commit();
  fs::remove(new_root / "models/m1/sub/template.txt");
  auto recovered = recover_component_migration(*fixture.paths);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().code, "STORAGE_UNAVAILABLE");
  EXPECT_TRUE(fs::exists(old_root / "models/m1/weights.gguf"));
}

// A marker with a different id means that this copy was not made by the journal's move, so
// finishing stops and both marker and journal stay.
TEST_F(RecoveryOfTraces, FinishRefusesAMarkerOfAnotherMove) {
  publish(new_uuid_v4());
  commit();
  auto recovered = recover_component_migration(*fixture.paths);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), (ApiError{"COMPONENT_MIGRATION_OWNERSHIP", 400}));
  EXPECT_TRUE(fs::exists(new_root / "models/m1" / owner_marker_name));
  EXPECT_TRUE(fs::exists(fixture.data / journal_file_name));
}

// The marker is right but the weights are not what the journal recorded. Undo refuses to delete
// content it does not recognise, even in a copy it owns.
TEST_F(RecoveryOfTraces, UndoOfAChangedPublishedCopyFailsAndKeepsIt) {
  publish(journal.id);
  write_file(new_root / "models/m1/weights.gguf", std::string(3000, 'Z'));
  auto recovered = recover_component_migration(*fixture.paths);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), (ApiError{"INTEGRITY_FAILED", 400}));
  EXPECT_TRUE(fs::exists(new_root / "models/m1/weights.gguf"));
  EXPECT_TRUE(fs::exists(fixture.data / journal_file_name));
}

// With mode 0 on "models", looking up "models/m1" is denied, which is not the same as the copy
// being missing. Treating it as absent would drop the journal and leave the published copy behind.
TEST_F(RecoveryOfTraces, AnUnreadableDestinationFailsInsteadOfCountingAsAbsent) {
  publish(journal.id);
  ::chmod((new_root / "models").c_str(), 0);
  // Root passes over permission bits, so the recovery has to run as an ordinary user, who needs
  // access to both folders. The outcome comes back as text, and an empty string means success.
  const std::string failure = test_support::as_unprivileged_user({fixture.base, new_root}, [&]() -> std::string {
    auto recovered = recover_component_migration(*fixture.paths);
    if (recovered) return "an unreadable destination counted as absent";
    if (recovered.error().code != "COMPONENT_STORAGE_PERMISSION_DENIED") return "failed with " + recovered.error().code;
    return "";
  });
  ::chmod((new_root / "models").c_str(), 0700);
  // Checked only after the mode is restored, so that a failure does not leave a closed folder
  // behind.
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(fs::exists(fixture.data / journal_file_name));
}

}  // namespace
}  // namespace tavrin::server
