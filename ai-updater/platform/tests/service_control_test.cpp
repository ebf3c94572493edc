#include "ai-updater/platform/service_control.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "ai-platform/service_host.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "ai-updater/platform/updater_settings.hpp"
#include "test-support/fake_systemd.hpp"
#include "test-support/test_paths.hpp"

using namespace tavrin;
using namespace tavrin::updater;
using namespace tavrin::updater::testing;
namespace fs = std::filesystem;

namespace {

// Sends READY=1 to NOTIFY_SOCKET, then stays.
constexpr const char* notify_ready =
    "python3 -c \"import os,socket; s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM); "
    "s.sendto(b'READY=1', os.environ['NOTIFY_SOCKET'])\"\n";

class ServiceControlTest : public ::testing::Test {
 protected:
  // The built settings are the starting point, so only the unit folder and the two times differ
  // from a real run. A poll of 20 ms keeps the waits short, and the limit of 20 s leaves room for
  // a slow machine.
  ServiceControlTest() : base(make_temporary_folder("service-control")), systemd(TAVRIN_FAKE_SYSTEMCTL, base / "systemd") {
    auto settings = built_updater_settings();
    settings.unit_folder = systemd.unit_folder();
    settings.service_limit = std::chrono::milliseconds(20'000);
    settings.service_poll = std::chrono::milliseconds(20);
    set_updater_settings(settings);
  }
  ~ServiceControlTest() override {
    // The services stop before the folder goes, because their scripts and unit files lie in it.
    // The settings are put back so that they do not name a removed folder.
    systemd.stop_all();
    set_updater_settings(built_updater_settings());
    fs::remove_all(base);
  }

  // The stream closes at the end of its statement, before the script can be run: Linux may refuse
  // to execute a file still open for writing. The new file is not executable until its permissions
  // are set.
  fs::path script(const std::string& name, const std::string& body) const {
    const fs::path path = base / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Declared before systemd, whose constructor takes a path below it: members are initialised in
  // the order of declaration.
  fs::path base;
  test_support::FakeSystemd systemd;
};

TEST_F(ServiceControlTest, MissingUnits) {
  // Stopping a unit that does not exist succeeds, as nothing runs under that name; starting it
  // cannot.
  EXPECT_TRUE(control_service("NoSuchUnit", false));
  EXPECT_EQ(control_service("NoSuchUnit", true).error(), "UPDATE_SERVICE_FAILED");
}

TEST_F(ServiceControlTest, StartsOnReadinessAndStops) {
  // exec puts sleep in the shell's place under the same process id, so the unit's main process is
  // the sleep itself and a stop leaves no child behind.
  const auto program = script("ready.sh", std::string(notify_ready) + "exec sleep 300\n");
  systemd.write_unit("Ready.service", "[Service]\nType=notify\nExecStart=\"" + program.string() + "\"\n");
  ASSERT_TRUE(control_service("Ready", true));
  EXPECT_EQ(systemd.show("Ready.service")["ActiveState"], "active");
  EXPECT_NE(systemd.show("Ready.service")["MainPID"], "0");
  EXPECT_TRUE(control_service("Ready", true)) << "already running";
  ASSERT_TRUE(control_service("Ready", false));
  EXPECT_EQ(systemd.show("Ready.service")["ActiveState"], "inactive");
}

TEST_F(ServiceControlTest, NeverReadyTimesOut) {
  // Taken from the current settings and not the built ones, which keeps the fixture's unit folder.
  auto settings = updater_settings();
  settings.service_limit = std::chrono::milliseconds(300);
  set_updater_settings(settings);
  const auto program = script("silent.sh", "exec sleep 300\n");
  systemd.write_unit("Silent.service", "[Service]\nType=notify\nExecStart=\"" + program.string() + "\"\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(control_service("Silent", true).error(), "UPDATE_SERVICE_TIMEOUT");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Silent.service did not start within 300 ms (UPDATE_SERVICE_TIMEOUT).\n");
  // Giving up the wait does not stop the unit, which is still starting; the fixture's destructor
  // ends it.
  EXPECT_EQ(systemd.show("Silent.service")["ActiveState"], "activating");
}

// The wait for a start ends when systemd gives up on the unit, long before
// the limit (here ten minutes): a unit that keeps failing until its start
// limit, and one that fails with no restart.
TEST_F(ServiceControlTest, AStartSystemdGivesUpOnEndsTheWaitAtOnce) {
  auto settings = updater_settings();
  settings.service_limit = std::chrono::minutes(10);
  set_updater_settings(settings);
  // What a server says that refuses its command line.
  const auto program = script("crashing.sh", "echo starting\necho 'UNKNOWN_ARGUMENT --bogus' >&2\nexit 3\n");
  const std::string exec = "Type=notify\nExecStart=\"" + program.string() + "\"\n";
  // With 10 ms between restarts, the three starts allowed in 60 s are used up quickly, and the
  // result becomes the start limit's and no longer the exit code's.
  systemd.write_unit("Looping.service", "[Unit]\nStartLimitIntervalSec=60s\nStartLimitBurst=3\n[Service]\n"
                                        "Restart=on-failure\nRestartSec=10ms\n" + exec);
  // No Restart line: the first exit with status 3 is final.
  systemd.write_unit("Once.service", "[Service]\n" + exec);
  for (const auto& [name, result] : std::vector<std::pair<std::string, std::string>>{{"Looping", "start-limit-hit"},
                                                                                     {"Once", "exit-code"}}) {
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(control_service(name, true).error(), "UPDATE_SERVICE_FAILED");
    // Of the two lines the script prints, only the last one is quoted.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "systemd failed " + name + ".service (" + result +
                  ") instead of starting it; its last words: UNKNOWN_ARGUMENT --bogus (UPDATE_SERVICE_FAILED).\n");
    EXPECT_TRUE(control_service(name, false)) << "failed is stopped";
  }
}

TEST_F(ServiceControlTest, WhatTheUpdaterUnitStartedOutlivesItsStop) {
  // The updater's own unit, as --initialize writes it, around a stand-in
  // that starts a worker in a session of its own.
  const fs::path pid_file = base / "worker.pid";
  // The worker's id is written before READY=1 is sent, so once the start returns the file can be
  // read. A background job of a script leads no process group, so setsid runs sleep without
  // forking and $! stays the worker's id.
  const auto program = script("service.sh", "setsid sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > " +
                                                pid_file.string() + "\n" + notify_ready + "exec sleep 300\n");
  platform::ServiceManager manager("systemctl", systemd.unit_folder());
  ASSERT_TRUE(manager.install_root_service("TavrinAIServerUpdater", "Tavrin AI Server Updater", program));
  const std::string unit = slurp(systemd.unit_folder() / "TavrinAIServerUpdater.service");
  // KillMode=process makes a stop signal the main process alone. With systemd's default the whole
  // control group is killed, and a session of its own would not save the worker.
  for (const char* line : {"Type=notify\n", "KillMode=process\n", "Restart=on-failure\n", "\"--service\"\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  // Without a User= line systemd runs a system service as root.
  EXPECT_EQ(unit.find("User="), std::string::npos);

  ASSERT_TRUE(control_service("TavrinAIServerUpdater", true));
  const pid_t worker = std::stoi(slurp(pid_file));
  ASSERT_TRUE(control_service("TavrinAIServerUpdater", false));
  // Signal 0 delivers nothing and only tells whether the process exists. The worker is then killed
  // here, since stopping its unit leaves it running.
  EXPECT_EQ(::kill(worker, 0), 0) << "the worker still runs";
  ::kill(worker, SIGKILL);
}

TEST_F(ServiceControlTest, RestartOnFailureBringsTheServiceBack) {
  const fs::path count = base / "count";
  // The first run finds one line in the file and exits with 3; the restarted one finds two and
  // reports ready. The start must therefore wait through a failure that systemd is going to retry.
  const auto program = script("flaky.sh", "echo x >> " + count.string() + "\n[ $(wc -l < " + count.string() +
                                              ") -ge 2 ] || exit 3\n" + notify_ready + "exec sleep 300\n");
  systemd.write_unit("Flaky.service",
                     "[Service]\nType=notify\nRestart=on-failure\nExecStart=\"" + program.string() + "\"\n");
  ASSERT_TRUE(control_service("Flaky", true));
  EXPECT_EQ(slurp(count), "x\nx\n");
}

// systemd runs a unit as it last loaded it: a package that replaced the
// unit file is started with the old one until the units are reloaded.
TEST_F(ServiceControlTest, AReloadMakesAStartRunTheUnitOnDisk) {
  const fs::path seen = base / "seen";
  // Each run appends the release its environment carries, which tells which version of the unit
  // systemd used.
  const auto program = script("report.sh", "echo \"$TAVRIN_UNIT_RELEASE\" >> " + seen.string() + "\n" +
                                               notify_ready + "exec sleep 300\n");
  // The two versions differ in this one value, so the recorded release is the only thing that can
  // change.
  const auto unit = [&](const std::string& release) {
    return "[Service]\nType=notify\nEnvironment=TAVRIN_UNIT_RELEASE=" + release + "\nExecStart=\"" +
           program.string() + "\"\n";
  };
  systemd.write_unit("Replaced.service", unit("old"));
  ASSERT_TRUE(control_service("Replaced", true));
  ASSERT_TRUE(control_service("Replaced", false));
  // As dpkg replaces it: the file alone.
  std::ofstream(systemd.unit_folder() / "Replaced.service", std::ios::trunc) << unit("new");
  EXPECT_EQ(systemd.show("Replaced.service")["NeedDaemonReload"], "yes");
  ASSERT_TRUE(control_service("Replaced", true));
  ASSERT_TRUE(control_service("Replaced", false));
  ASSERT_TRUE(reload_service_units());
  EXPECT_EQ(systemd.show("Replaced.service")["NeedDaemonReload"], "no");
  ASSERT_TRUE(control_service("Replaced", true));
  // The first "old" is the original unit, the second the start after the file was replaced but
  // before the reload, and "new" the start after it.
  EXPECT_EQ(slurp(seen), "old\nold\nnew\n");
}

// A service that fails at every start is restarted up to its start limit,
// then left failed, and a start is refused at once, until the reload that
// follows an installation clears the limit.
TEST_F(ServiceControlTest, TheStartLimitEndsRestartsUntilAReloadClearsIt) {
  const fs::path count = base / "count";
  const fs::path healthy = base / "healthy";
  const auto program = script("crashing.sh", "echo x >> " + count.string() + "\n[ -e " + healthy.string() +
                                                 " ] || exit 3\n" + notify_ready + "exec sleep 300\n");
  systemd.write_unit("TavrinAIServer.service", "[Unit]\nStartLimitIntervalSec=60s\nStartLimitBurst=3\n[Service]\n"
                                               "Type=notify\nRestart=on-failure\nRestartSec=10ms\nExecStart=\"" +
                                                   program.string() + "\"\n");
  // Started through systemctl directly, so that the limit is reached before control_service is
  // asked for anything.
  EXPECT_NE(systemd.systemctl({"start", "TavrinAIServer.service"}), 0);
  ASSERT_TRUE(systemd.wait_for_state("TavrinAIServer.service", "failed"));
  EXPECT_EQ(systemd.show("TavrinAIServer.service")["Result"], "start-limit-hit");
  // One start and two restarts make the burst of three; a fourth run is refused.
  EXPECT_EQ(slurp(count), "x\nx\nx\n");
  // From here on the script would succeed, so the next failure can only come from the start limit
  // and not from the program.
  std::ofstream{healthy};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(control_service("TavrinAIServer", true).error(), "UPDATE_SERVICE_FAILED");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "systemd failed TavrinAIServer.service (start-limit-hit) instead of starting it (UPDATE_SERVICE_FAILED).\n");
  EXPECT_EQ(slurp(count), "x\nx\nx\n") << "refused, not started";
  ASSERT_TRUE(reload_service_units());
  ASSERT_TRUE(control_service("TavrinAIServer", true));

  // Killed, it is back with a new main process.
  const std::string first = systemd.show("TavrinAIServer.service")["MainPID"];
  // Death by SIGKILL counts as a failure, so Restart=on-failure applies.
  ASSERT_EQ(::kill(std::stoi(first), SIGKILL), 0);
  std::map<std::string, std::string> shown;
  // Up to 500 rounds of 20 ms, at least 10 s. The process id is compared as well, because just
  // after the kill the unit may still be shown active with the old one.
  for (int i = 0; i < 500; ++i) {
    shown = systemd.show("TavrinAIServer.service");
    if (shown["ActiveState"] == "active" && shown["MainPID"] != first) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(shown["ActiveState"], "active");
  EXPECT_NE(shown["MainPID"], first);
  // The two restarts before the reload are not in this count; only the one after the kill is.
  EXPECT_EQ(shown["NRestarts"], "1");
}

}  // namespace
