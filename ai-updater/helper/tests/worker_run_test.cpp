// The worker as a process on a temporary root: real packages (install
// scripts signed for the test), the fake systemctl, and SIGKILL at each of
// its named points followed by a second worker.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <future>

#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-updater/chat/chat_coordination.hpp"
#include "ai-updater/chat/installed_bundle.hpp"
#include "ai-updater/contract/cached_release.hpp"
#include "ai-updater/chat/tests/bundle_fixture.hpp"
#include "ai-updater/helper/tests/stage_test_support.hpp"
#include "ai-updater/platform/journal_transitions.hpp"
#include "test-support/fake_systemd.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::updater {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The index of a name is part of what its file holds: tls/state.json gets "old 3", so data_side()
// can tell a file swapped with another from an intact one.
constexpr std::array<std::string_view, 6> data_names{"settings.json", "security.json", "profiles.json",
                                                     "tls/state.json", "tls/cert.pem",  "tls/key.pem"};

// Each test starts with 1.0.4 installed, both versions in the cache and a journal in "applying"
// for 1.0.5, so that worker() skips the wait of a "ready" update and goes straight to applying.
// The worker is a separate process, and the test judges it by its exit status, its output and the
// files it leaves.
class WorkerRun : public ::testing::Test {
 protected:
  WorkerRun() {
    testing::write_bundle(installation, "1.0.4");
    for (std::size_t i = 0; i < data_names.size(); ++i) write(data / data_names[i], "old " + std::to_string(i));
    fs::create_directories(control);
    test_support::write_standin_dpkg(systemd.bin_folder());
    for (const char* version : {"1.0.4", "1.0.5"}) {
      testing::write_bundle(payload / version, version);
      cache(version);
    }
    storage.write("config.json", R"({"server_executable":")" + (installation / "tavrin-ai-server").string() +
                                     R"(","data_directory":")" + data.string() + R"(","server_uid":0,"server_gid":0})");
    // The mode is set outright, so it does not depend on the umask of the test run.
    fs::permissions(storage.root() / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    Transaction record = testing::journal_record("applying");
    record.version = "1.0.5";
    record.health_timeout_seconds = 0;
    id = record.id;
    // A gtest ASSERT cannot be used in a constructor, so a journal that cannot be written ends the
    // process.
    if (!write_journal(record)) std::abort();
  }

  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  // The same package bytes are published and written to the folder, so that the signed
  // release.json describes exactly this package.deb. CachedReleaseCodes calls it again to rebuild
  // a folder it has damaged.
  void cache(const std::string& version) {
    const std::string package = test_support::standin_package(payload / version, control, version, installation);
    const Release release = releases.put_package_release(version, package);
    const fs::path folder = storage.root() / "cache" / version;
    write(folder / "package.deb", package);
    fs::permissions(folder / "package.deb", fs::perms::owner_all);
    write(folder / "release.json", releases.signed_release_json(release));
    fs::permissions(folder / "release.json", fs::perms::owner_read | fs::perms::owner_write);
  }

  testing::ProgramResult worker(const std::vector<std::string>& extra = {}) const {
    // Settings made in the test process do not reach the child, so the root, the release key and
    // the limits travel as environment variables. The folder with the fake systemctl and dpkg
    // comes first in the child's path and hides the system's own.
    std::vector<std::string> environment{"TAVRIN_TEST_VAR_LIB=" + storage.program_data().string(),
                                         "TAVRIN_TEST_UPDATE_RELEASE_KEY=" + releases.settings().release_key,
                                         "TAVRIN_TEST_SERVICE_LIMIT_MS=5000", "TAVRIN_TEST_KILL_MARKER=" + (control / "killed").string(),
                                         "TAVRIN_TEST_CHILD_PATH=" + systemd.bin_folder().string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                                         "TAVRIN_TEST_REBOOT_FLAG=" + (control / "reboot-required").string(),
                                         "TAVRIN_TEST_DPKG_ADMIN_FOLDER=" + control.string()};
    environment.insert(environment.end(), extra.begin(), extra.end());
    return testing::run_program_for_test(TAVRIN_TEST_UPDATER, {"--worker", id}, environment);
  }

  Transaction journal() const { return read_journal().value().value(); }

  // Each data file whole, of one side: "old" or "new".
  std::string data_side() const {
    // The answer is "mixed" as soon as one file differs: "old 2" followed by "new 3" shows two
    // sides, and "old 2" in the file with index 3 has the wrong number. An empty file counts as
    // mixed too, since the number is missing.
    std::string side;
    for (std::size_t i = 0; i < data_names.size(); ++i) {
      const std::string text = testing::slurp(data / data_names[i]);
      const std::string now = text.substr(0, text.find(' '));
      if (text != now + " " + std::to_string(i) || (!side.empty() && side != now)) return "mixed";
      side = now;
    }
    return side;
  }

  bool installer_left_running() const {
    std::ifstream pids(control / "pids");
    pid_t pid = 0;
    while (pids >> pid) {
      // In /proc/PID/stat the state follows the command name in parentheses, so ") Z" marks a
      // zombie, which has ended and waits to be reaped. An empty text is taken as a process that
      // is gone.
      const std::string stat = testing::slurp("/proc/" + std::to_string(pid) + "/stat");
      if (!stat.empty() && stat.find(") Z") == std::string::npos) return true;
    }
    return false;
  }

  // The order of the members matters: systemd and the folders below need storage.base(), and
  // releases needs the service.
  testing::StorageFixture storage;
  test_support::FakeHttpsService service{testing::release_ca()};
  test_support::ReleaseFixture releases{service, testing::release_host};
  test_support::FakeSystemd systemd{TAVRIN_FAKE_SYSTEMCTL, storage.base() / "systemd"};
  fs::path installation = storage.base() / "opt" / "tavrin-ai-server";
  fs::path data = storage.base() / "data";
  fs::path payload = storage.base() / "payload";
  fs::path control = storage.base() / "control";
  std::string id;
};

// Without units nothing can start: the new version is installed, fails to
// come up, and is rolled back to the old programs and data.
TEST_F(WorkerRun, FailedStartRollsBackProgramsAndData) {
  const std::string old_bundle = testing::slurp(installation / "bundle.json");
  const auto result = worker();
  // A failed update is still a handled one: the worker exits with 0 and leaves the outcome to the
  // journal.
  EXPECT_EQ(result.status, 0) << result.err;
  const Transaction t = journal();
  // The rollback puts programs and data back, but its last step, starting the old server, fails as
  // well, so the update ends here and not in "recovered".
  EXPECT_EQ(t.phase, "recovery_required");
  EXPECT_EQ(t.error, "UPDATE_SERVICE_FAILED");
  EXPECT_TRUE(t.install_started && t.rollback_attempted && t.rollback_installed && t.rollback_restored);
  EXPECT_TRUE(verify_installed_bundle(installation, "1.0.4").has_value());
  EXPECT_EQ(testing::slurp(installation / "bundle.json"), old_bundle);
  EXPECT_EQ(data_side(), "old");
  const fs::path snapshot = storage.root() / "snapshots" / id;
  // Position 0 means that the file begins with this text. The mode is decimal: 384 is octal 600.
  EXPECT_EQ(testing::slurp(snapshot / "snapshot.json").find(R"([{"name":"settings.json","existed":true,"uid":0,"gid":0,"mode":384,"sha256":")"), 0u);
  EXPECT_FALSE(installer_left_running());
  // Its last line says how it ended, and why the update failed.
  std::string said = result.err;
  while (!said.empty() && said.back() == '\n') said.pop_back();
  // With a single line rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken.
  const std::string last = said.substr(said.rfind('\n') + 1);
  EXPECT_TRUE(last.starts_with("The rollback to 1.0.4 failed")) << result.err;
  EXPECT_NE(last.find("The update to 1.0.5, which failed while starting the services (UPDATE_SERVICE_FAILED), is left "
                      "for recovery (recovery_required)"),
            std::string::npos)
      << last;
}

// Started on a "ready" transaction, as the apply command first starts it:
// the worker takes the chat coordination and says so in the journal, while
// the server still serves; a cancel then ends it and lets the chat program
// start again; the apply that follows the drain takes it on from there.
TEST_F(WorkerRun, OnAReadyTransactionTheChatCoordinationComesFirst) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled while it holds the coordination" : "applied");
    Transaction ready = testing::journal_record("ready");
    ready.version = "1.0.5";
    ready.health_timeout_seconds = 0;
    // This replaces the constructor's "applying" record. worker() passes the fixture's id, so the
    // test relies on journal_record giving the same id again.
    ASSERT_TRUE(write_journal(ready));
    // worker() blocks until the process ends, and this one waits for a cancel or an apply, so it
    // runs on another thread while the test plays the server.
    auto running = std::async(std::launch::async, [&] { return worker(); });
    ASSERT_TRUE(platform::testing::eventually([&] { return journal().chat_held.value_or(false); }))
        << journal().phase << " " << journal().error.value_or("");
    EXPECT_EQ(journal().phase, "ready");
    // chat_held is just a note in the journal; a second attempt that comes back busy shows that
    // the worker really holds the coordination.
    EXPECT_EQ(take_chat_coordination(installation, {200ms, 50ms}).error(), "UPDATE_CHAT_COORDINATION_BUSY");
    if (cancelled) {
      ASSERT_TRUE(cancel_transaction(id));
      ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(running.get().status, 0);
      EXPECT_EQ(journal().phase, "cancelled");
      EXPECT_FALSE(journal().install_started);
      EXPECT_TRUE(take_chat_coordination(installation, {200ms, 50ms}).has_value()) << "let go";
      continue;
    }
    // The worker polls the journal and goes on once it finds the phase "applying".
    ASSERT_TRUE(begin_apply(id));
    ASSERT_EQ(running.wait_for(120s), std::future_status::ready);
    EXPECT_EQ(running.get().status, 0);
    const Transaction t = journal();
    EXPECT_TRUE(t.install_started) << "the worker went on to install";
    // chat_held is optional, so this asks that it is absent; a stored false would fail here.
    EXPECT_FALSE(t.chat_held);
  }
}

TEST_F(WorkerRun, InstallerOutcomes) {
  struct Case {
    std::string exit;  // of the 1.0.5 package
    bool reboot;       // it raises the reboot flag
    std::string phase;
    std::optional<std::string> error;
    std::string installed;
  };
  // With exit 0 and the reboot flag the worker stops at "reboot_required" before it starts and
  // checks the new server, so the missing units cause no error. With exit 1 it rolls back to
  // 1.0.4, whose start then fails without units.
  for (const Case& c : std::vector<Case>{{"0", true, "reboot_required", std::nullopt, "1.0.5"},
                                         {"1", false, "recovery_required", "UPDATE_SERVICE_FAILED", "1.0.4"}}) {
    SCOPED_TRACE(c.exit);
    fs::remove(control / "reboot-required");
    fs::remove(control / "reboot-1.0.5");
    if (c.reboot) write(control / "reboot-1.0.5", "");
    Transaction record = testing::journal_record("applying");
    record.version = "1.0.5";
    record.health_timeout_seconds = 0;
    // The first case leaves 1.0.5 installed and the journal past "applying", so the record and the
    // bundle are put back before each run.
    ASSERT_TRUE(write_journal(record));
    testing::write_bundle(installation, "1.0.4");
    write(control / "exit-1.0.5", c.exit);
    const auto result = worker();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(journal().phase, c.phase);
    EXPECT_EQ(journal().error, c.error);
    EXPECT_TRUE(verify_installed_bundle(installation, c.installed).has_value());
  }
}

TEST_F(WorkerRun, MissingPreviousPackageStopsBeforeAnyChange) {
  // The dependency check verifies 1.0.5 alone, so the gap shows when fresh_installation verifies
  // the previous version too. That comes before the services are stopped.
  fs::remove(storage.root() / "cache" / "1.0.4" / "release.json");
  const auto result = worker();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(journal().error, "UPDATE_CACHE_MISSING");
  EXPECT_FALSE(journal().install_started);
  EXPECT_EQ(journal().phase, "recovery_required");  // no unit to bring the old server back
  // The snapshot is taken after the services stop, a step this run does not reach.
  EXPECT_FALSE(fs::exists(storage.root() / "snapshots" / id / "snapshot.json"));
}

TEST_F(WorkerRun, CachedReleaseCodes) {
  const fs::path folder = storage.root() / "cache" / "1.0.4";
  const struct {
    const char* label;
    std::function<void()> change;
    const char* code;
  } cases[] = {
      {"no release.json", [&] { fs::remove(folder / "release.json"); }, "UPDATE_CACHE_MISSING"},
      {"no package", [&] { fs::remove(folder / "package.deb"); }, "UPDATE_CACHE_MISSING"},
      {"package a link", [&] { fs::rename(folder / "package.deb", folder / "real"); fs::create_symlink(folder / "real", folder / "package.deb"); },
       "UPDATE_PACKAGE_UNSAFE"},
      {"package one byte longer", [&] { std::ofstream(folder / "package.deb", std::ios::app) << "#"; }, "UPDATE_PACKAGE_INTEGRITY"},
  };
  const std::string key = releases.settings().release_key;
  // The intact folder must verify first, or a code below could come from something other than the
  // change.
  ASSERT_TRUE(verify_cached_release("1.0.4", key));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    const auto verified = verify_cached_release("1.0.4", key);
    EXPECT_EQ(verified ? "" : verified.error(), c.code);
    // Removing the whole folder clears the renamed "real" file and the link as well, before
    // cache() builds it anew.
    fs::remove_all(folder);
    cache("1.0.4");
  }
}

TEST_F(WorkerRun, InterruptedRollbackIsLeftToAPerson) {
  // These flags describe a worker killed after the rollback was begun and before
  // rollback_installed was recorded. apply_update gives up on that state before it touches a
  // package or the data.
  Transaction record = journal();
  record.install_started = true;
  record.rollback_attempted = true;
  ASSERT_TRUE(write_journal(record));
  const auto result = worker();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(journal().phase, "recovery_required");
  EXPECT_EQ(journal().error, "UPDATE_RECOVERY_INTERRUPTED");
  EXPECT_FALSE(fs::exists(control / "pids"));
}

TEST_F(WorkerRun, KilledAnywhereTheNextWorkerEndsSafely) {
  // The names that step() and phase() build change when a step or phase is renamed, and the check
  // of the "killed" marker below then fails. The "installer-after-" points go through a file in
  // the control folder instead of the environment.
  const std::vector<std::string> points{
      "before-stop", "after-stop", "before-snapshot", "after-snapshot", "before-backup", "after-backup",
      "install-started", "before-install", "after-install", "restarting", "before-start", "error-recorded",
      "recovering", "before-rollback-stop", "after-rollback-stop", "before-rollback-install",
      "after-rollback-install", "rollback-installed", "before-restore-data", "restore-data-3", "after-restore-data",
      "before-restore-programs", "restore-program-2", "after-restore-programs", "rollback-restored",
      "before-rollback-start", "recovery_required", "installer-after-1", "installer-after-3"};
  // A round ends the transaction, and a worker leaves an ended one alone, so each round starts
  // again from this copy.
  const Transaction fresh = journal();
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    ASSERT_TRUE(write_journal(fresh));
    testing::write_bundle(installation, "1.0.4");
    for (std::size_t i = 0; i < data_names.size(); ++i) write(data / data_names[i], "old " + std::to_string(i));
    // The rounds share one id and so one snapshot folder; what an earlier round saved must not
    // serve a later one.
    fs::remove_all(storage.root() / "snapshots");
    fs::remove(control / "killed");
    fs::remove(control / "pids");
    std::vector<std::string> extra;
    if (point.starts_with("installer-after-")) {
      // This takes the last character, "3" from "installer-after-3", so a count of ten or more
      // would not fit.
      write(control / "kill-after-1.0.5", point.substr(point.size() - 1));
    } else {
      extra.push_back("TAVRIN_TEST_KILL_AT=" + point);
    }
    const auto first = worker(extra);
    // At an installer point no second worker is run: the first has to bring the transaction to an
    // end by itself.
    if (!point.starts_with("installer-after-")) {
      // Without the marker, a point that the run does not pass would go unnoticed.
      EXPECT_TRUE(fs::exists(control / "killed")) << journal().error.value_or("") << "\n" << first.err;
      EXPECT_EQ(first.status, -1);
      const auto second = worker();
      EXPECT_EQ(second.status, 0) << second.err;
    }
    const Transaction t = journal();
    EXPECT_TRUE(is_terminal_phase(t)) << t.phase;
    EXPECT_FALSE(installer_left_running());
    // A rollback cut off before its package was back is left as it lies, so neither whole programs
    // nor whole data can be expected.
    if (t.error == "UPDATE_RECOVERY_INTERRUPTED") continue;
    const bool old_installed = verify_installed_bundle(installation, "1.0.4").has_value();
    const bool new_installed = verify_installed_bundle(installation, "1.0.5").has_value();
    // Depending on the point, either version may be the one that stays, but it must be complete.
    EXPECT_TRUE(old_installed || new_installed);
    EXPECT_NE(data_side(), "mixed");
  }
}

}  // namespace
}  // namespace tavrin::updater
