#include "ai-updater/platform/child_processes.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "ai-updater/platform/updater_settings.hpp"
#include "test-support/release_fixtures.hpp"

using namespace tavrin::updater;
using namespace tavrin::updater::testing;
namespace fs = std::filesystem;

namespace {

class ChildProcessesTest : public ::testing::Test {
 protected:
  // Each call overwrites the same path, so a script is valid only until the next call. The execute
  // permission lets it be started directly as a program.
  fs::path server(const std::string& body) const {
    const fs::path path = storage.base() / "tavrin-ai-server";
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  StorageFixture storage;
};

TEST_F(ChildProcessesTest, InstalledServerVersion) {
  struct Case {
    std::string body;
    std::string expected;  // the version, or the code
  };
  // The two codes mark two stages. A failed run, 129 characters of output or a byte that is not
  // UTF-8 makes the output unusable; "version 1.0.4" is read without trouble and only then fails
  // as a version. The second case shows that blanks, CR and LF around the version are dropped.
  const std::vector<Case> cases{
      {"echo 1.0.4\n", "1.0.4"},
      {"printf ' 1.2.3-rc.1 \\r\\n'\n", "1.2.3-rc.1"},
      {"printf '%0129d' 0\n", "UPDATE_INSTALLED_VERSION_UNAVAILABLE"},
      {"echo 1.0.4; exit 1\n", "UPDATE_INSTALLED_VERSION_UNAVAILABLE"},
      {"printf '\\377\\n'\n", "UPDATE_INSTALLED_VERSION_UNAVAILABLE"},
      {"echo version 1.0.4\n", "UPDATE_VERSION_INVALID"},
      // Nothing it started may keep the version run waiting: killed at 10 s.
      {"exec sleep 60\n", "UPDATE_INSTALLED_VERSION_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    auto version = installed_server_version(server(c.body));
    EXPECT_EQ(version ? *version : version.error(), c.expected) << c.body;
  }
  EXPECT_EQ(installed_server_version(storage.base() / "missing").error(), "UPDATE_INSTALLED_VERSION_UNAVAILABLE");
}

TEST_F(ChildProcessesTest, TheEnvironmentIsReduced) {
  ::setenv("TAVRIN_SECRET_FOR_TEST", "x", 1);
  ::setenv("PROGRAMDATA", "/srv/elsewhere", 1);
  // Built while both variables are set in this process, otherwise their absence from the result
  // would prove nothing.
  const auto environment = reduced_environment();
  ::unsetenv("TAVRIN_SECRET_FOR_TEST");
  ::unsetenv("PROGRAMDATA");
  // All three temporary-folder variables have to name the storage's own tmp.
  const std::string temp = (storage.root() / "tmp").string();
  for (const std::string& expected :
       {std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), "TEMP=" + temp, "TMP=" + temp, "TMPDIR=" + temp})
    EXPECT_NE(std::find(environment.begin(), environment.end(), expected), environment.end()) << expected;
  // Nothing of the caller's, and no Windows variable that would move a child's folders.
  for (const std::string& entry : environment) {
    EXPECT_FALSE(entry.starts_with("TAVRIN_SECRET_FOR_TEST")) << entry;
    EXPECT_FALSE(entry.starts_with("PROGRAMDATA=")) << entry;
  }
}

TEST_F(ChildProcessesTest, WorkersNeedATransactionId) {
  EXPECT_EQ(spawn_worker("../escape", storage.root()).error(), "UPDATE_TRANSACTION_INVALID");
  // The id is refused before anything is created on disk.
  EXPECT_FALSE(fs::exists(storage.root() / "workers"));
  // Without a process id there is nothing to look up. The test's own id, tried next, belongs to a
  // process that surely lives, so a false answer there shows that being alive is not enough.
  EXPECT_FALSE(worker_process_alive("0b6f3c52-8f0e-4b5e-9a43-3c1f9d2e7a10", std::nullopt, storage.root()));
  EXPECT_FALSE(worker_process_alive("0b6f3c52-8f0e-4b5e-9a43-3c1f9d2e7a10", static_cast<std::uint32_t>(::getpid()),
                                    storage.root()))
      << "a process that runs another image";
}

}  // namespace

namespace {

// dpkg is the stand-in of test-support, alone on the children's PATH (the
// machine's own dpkg is never run); the reboot flag lies in the test's folder.
class InstallerTest : public ChildProcessesTest {
 protected:
  InstallerTest() {
    tavrin::test_support::write_standin_dpkg(bin);
    UpdaterSettings settings = built_updater_settings();
    settings.child_environment = {"PATH=" + bin.string()};
    settings.reboot_flag = flag;
    // dpkg's locks of the test's own, never the machine's.
    fs::create_directories(admin);
    settings.dpkg_admin_folder = admin;
    // Long enough for WaitsForDpkgsLocks, which frees its lock after 600 ms; the test that gives
    // up sets a shorter limit of its own.
    settings.dpkg_lock_limit = std::chrono::milliseconds(5000);
    set_updater_settings(settings);
    // An absolute path, which the installer asks for; DpkgIsRequired replaces it with a bare name
    // to see it refused.
    config.server_executable = (storage.base() / "opt" / "tavrin-ai-server" / "tavrin-ai-server").string();
  }
  // The settings are global to the process, so without this the tests that follow would run with
  // paths of a folder that belongs to this one.
  ~InstallerTest() override { set_updater_settings(built_updater_settings()); }

  fs::path package(const std::string& body) const {
    const fs::path path = storage.base() / "package.deb";
    std::ofstream(path, std::ios::trunc) << body;
    return path;
  }

  // Every run in a test shares one record file, which is how OutputIsKeptForEachRun can see two
  // runs in it.
  CodeResult<bool> install(const std::string& body) { return run_installer(package(body), config, record); }

  fs::path bin = storage.base() / "bin";
  fs::path flag = storage.base() / "reboot-required";
  fs::path admin = storage.base() / "dpkg";
  fs::path record = storage.base() / "installer-output.log";
  Config config;
};

TEST_F(InstallerTest, StatusAndRebootFlag) {
  struct Case {
    std::string label;
    bool flag_before;
    std::string body;      // of the package the stand-in dpkg runs
    std::string expected;  // "restart", "no restart" or the code
  };
  // Raising the flag is a plain touch, which creates the file or only renews its time; the cases
  // need both to count as a restart.
  const std::string touch = "touch '" + flag.string() + "'\n";
  for (const Case& c : std::vector<Case>{
           {"clean install", false, "exit 0\n", "no restart"},
           {"flag raised", false, touch, "restart"},
           {"flag of another package left alone", true, "exit 0\n", "no restart"},
           {"flag raised again", true, touch, "restart"},
           {"failed", false, "exit 1\n", "UPDATE_INSTALL_FAILED"},
           {"failed after raising the flag", false, touch + "exit 1\n", "UPDATE_INSTALL_FAILED"},
           // The old installer's restart codes mean nothing to dpkg.
           {"status 194", false, "exit 194\n", "UPDATE_INSTALL_FAILED"},
       }) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, since several of them raise the flag.
    fs::remove(flag);
    if (c.flag_before) {
      std::ofstream(flag) << "";
      // Sets the flag's times to 1,000,000 seconds after the epoch, in January 1970. A touch by
      // the package then differs clearly from the old time, however coarse the file system's clock
      // is.
      const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, flag.c_str(), old, 0), 0);
    }
    auto result = install(c.body);
    EXPECT_EQ(result ? (*result ? "restart" : "no restart") : result.error(), c.expected);
  }
}

TEST_F(InstallerTest, DpkgIsRequired) {
  // The stand-in refuses anything but `dpkg -i PACKAGE` with a noninteractive front end.
  EXPECT_TRUE(install("exit 0\n").has_value());
  fs::remove(bin / "dpkg");
  EXPECT_EQ(install("exit 0\n").error(), "UPDATE_INSTALL_FAILED");
  config.server_executable = "tavrin-ai-server";
  tavrin::test_support::write_standin_dpkg(bin);
  EXPECT_EQ(install("exit 0\n").error(), "UPDATE_INSTALLATION_UNSAFE");
}

// A process that has exited: a zombie, or dead while its parent reaps it.
bool ended(const std::string& stat) { return stat.find(") Z") != std::string::npos || stat.find(") X") != std::string::npos; }

TEST_F(InstallerTest, InstallerLeavesNothingRunning) {
  const fs::path pid_file = storage.base() / "left.pid";
  // The package's script exits with 0 while its background sleep would run for ten minutes more;
  // the pid file tells the test which process to look for.
  ASSERT_TRUE(install("sleep 600 &\necho $! > '" + pid_file.string() + "'\nexit 0\n").has_value());
  const pid_t left = std::stoi(slurp(pid_file));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Signal 0 delivers nothing and only asks whether the process exists. The loop allows 20 s
  // because the end of the process and its reaping happen outside this test's control.
  while (::kill(left, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
    // A zombie of init's until reaped, or dead (X) while it is reaped; its state tells it apart.
    if (ended(slurp("/proc/" + std::to_string(left) + "/stat"))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Read afresh after the loop: empty text means that the process is gone altogether, and
  // otherwise its state must be one of an ended process.
  const std::string stat = slurp("/proc/" + std::to_string(left) + "/stat");
  EXPECT_TRUE(stat.empty() || ended(stat)) << stat;
}

TEST_F(InstallerTest, OutputIsKeptForEachRun) {
  ASSERT_EQ(install("echo 'Unpacking tavrin-ai-server (1.0.5)'\necho 'dependency problems' >&2\nexit 1\n").error(),
            "UPDATE_INSTALL_FAILED");
  ASSERT_TRUE(install("echo 'Setting up tavrin-ai-server (1.0.4)'\n"));
  const std::string text = slurp(record);
  const std::string heading = "dpkg -i " + (storage.base() / "package.deb").string() + "\n";
  // Both output streams land in one record in the order written, framed by the command and the
  // exit status, and the second run is appended to the first.
  EXPECT_EQ(text, heading + "Unpacking tavrin-ai-server (1.0.5)\ndependency problems\ndpkg exit status 1\n" + heading +
                      "Setting up tavrin-ai-server (1.0.4)\ndpkg exit status 0\n");
}

TEST_F(InstallerTest, OutputKeepsItsEnd) {
  // What goes to the log as it comes is not this test's log.
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 2);
  // The 200,000 characters carry no line feed, so the final text follows directly on them as
  // "xlast line", which the last check looks for.
  const auto installed = install("head -c 200000 /dev/zero | tr '\\0' x\necho last line\n");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  ASSERT_TRUE(installed);
  const std::string text = slurp(record);
  EXPECT_LE(text.size(), installer_output_limit + 100);
  // Heading and end both survive, so what is cut from a long output lies between them.
  EXPECT_TRUE(text.starts_with("dpkg -i ")) << text.substr(0, 100);
  EXPECT_NE(text.find("xlast line\ndpkg exit status 0\n"), std::string::npos);
}

// Under the journal, dpkg's output reaches the updater's log an entry a
// line: a line written in pieces as one, a line longer than the journal
// keeps in pieces of its longest (48 KiB), and a last line without its line
// feed at dpkg's end.
TEST_F(InstallerTest, DpkgsLinesReachTheJournalWhole) {
  // The pause splits one line over two writes, which must still arrive as a single entry. The long
  // line is cut by size: 100,000 bytes make two pieces of 49,152 and a rest of 1,696.
  const JournalWorld world = run_in_journal_world(true, [&] {
    (void)install("printf 'Unpacking tavrin-'\nsleep 0.3\nprintf 'ai-server (1.0.6) ...\\n'\n"
                  "head -c 100000 /dev/zero | tr '\\0' x\necho\nprintf 'Setting up'\n");
  });
  ASSERT_TRUE(world.made);
  std::vector<std::string> messages;
  // Keeps the text up to an entry's first line feed, which is its MESSAGE field.
  for (const std::string& entry : world.entries) messages.push_back(entry.substr(0, entry.find('\n')));
  EXPECT_EQ(messages, (std::vector<std::string>{"MESSAGE=dpkg -i " + (storage.base() / "package.deb").string(),
                                                "MESSAGE=Unpacking tavrin-ai-server (1.0.6) ...",
                                                "MESSAGE=" + std::string(49152, 'x'), "MESSAGE=" + std::string(49152, 'x'),
                                                "MESSAGE=" + std::string(100000 - 2 * 49152, 'x'),
                                                "MESSAGE=Setting up"}));
  // With the journal taking every line, nothing may be repeated on the error output.
  EXPECT_EQ(world.error_output, "");
}

// Each of the two locks is held in turn, so waiting for only one of them would fail a round.
TEST_F(InstallerTest, WaitsForDpkgsLocks) {
  for (const char* name : {"lock-frontend", "lock"}) {
    SCOPED_TRACE(name);
    DpkgLockHolder other(admin / name);
    ASSERT_TRUE(other.held());
    // Taken before the releasing thread starts, so an installer that truly waited cannot show less
    // than the 600 ms.
    const auto started = std::chrono::steady_clock::now();
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      other.release();
    });
    const auto result = install("exit 0\n");
    release.join();
    EXPECT_TRUE(result.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(600));
  }
}

TEST_F(InstallerTest, GivesUpOnALockThatStaysHeld) {
  UpdaterSettings settings = updater_settings();
  // Lowered from the fixture's 5 s; the lock is held for the whole test, so only this limit can
  // end the wait.
  settings.dpkg_lock_limit = std::chrono::milliseconds(300);
  set_updater_settings(settings);
  DpkgLockHolder other(admin / "lock-frontend");
  ASSERT_TRUE(other.held());
  const fs::path ran = storage.base() / "ran";
  EXPECT_EQ(install("touch '" + ran.string() + "'\n").error(), "UPDATE_INSTALL_FAILED");
  // The package's script would have created this file, so its absence shows that dpkg was not
  // started without the lock.
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_NE(slurp(record).find("dpkg stayed locked by another process\n"), std::string::npos) << slurp(record);
}

TEST_F(InstallerTest, DpkgOutlivesAWorkerThatDies) {
  const fs::path started = storage.base() / "started";
  const fs::path finished = storage.base() / "finished";
  // Like a maintainer script, it fails at a write that fails: what it says
  // after the worker's death must find somewhere to go.
  const std::string body = "set -e\ntouch '" + started.string() + "'\nsleep 1\necho 'Setting up tavrin-ai-server'\ntouch '" +
                           finished.string() + "'\n";
  (void)package(body);
  // The child plays the worker and runs the installer; the parent stays outside to kill it. The
  // package is written before the fork, so both agree on its content.
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    (void)run_installer(storage.base() / "package.deb", config, record);
    ::_exit(0);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The kill must fall within the script's one-second sleep: after dpkg has begun, and before it
  // prints its line.
  while (!fs::exists(started) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started));
  ::kill(worker, SIGKILL);
  ::waitpid(worker, nullptr, 0);
  // Shares the 20 s deadline set above. With `set -e` this marker appears only if the echo before
  // it succeeded with the worker already dead.
  while (!fs::exists(finished) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(finished)) << "dpkg was killed with the worker";
  // The line was printed after the kill, so the record must be receiving dpkg's output without the
  // worker's help.
  EXPECT_NE(slurp(record).find("Setting up tavrin-ai-server\n"), std::string::npos) << slurp(record);
}

}  // namespace
