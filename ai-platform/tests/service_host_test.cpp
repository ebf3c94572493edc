#include "ai-platform/service_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <sstream>
#include <vector>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/tests/helpers.hpp"
#include "ai-platform/tests/platform_test_support.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::lines_of;
using testing::mode_of;
using testing::read_file;
using testing::ScopedEnv;
using testing::start_child;
using testing::TempFolder;
using testing::wait_child;
using testing::write_plain;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::string_view name = "TavrinAIServer";
const std::string unit = "TavrinAIServer.service";
const std::string show = "show --property=ActiveState " + unit;
const fs::path executable = "/opt/tavrin/bin/tavrin-ai-server";

// A systemctl that logs its arguments, one call a line, and answers as the
// test says: `show` takes its ActiveState from the first line of "states"
// (the last line stays), and a file "fail-<verb>" makes that verb fail.
constexpr std::string_view fake_systemctl = R"sh(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$*" >> "$here/systemctl.log"
if [ -e "$here/fail-$1" ]; then exit 1; fi
if [ "$1" = show ]; then
  printf 'ActiveState=%s\n' "$(head -n 1 "$here/states")"
  if [ "$(wc -l < "$here/states")" -gt 1 ]; then sed -i 1d "$here/states"; fi
fi
exit 0
)sh";

constexpr std::string_view fake_sysusers = R"sh(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$*" >> "$here/sysusers.log"
if [ -e "$here/fail-sysusers" ]; then exit 1; fi
exit 0
)sh";

// An account that exists and that this process may hand a folder to.
std::string usable_account() {
  if (::geteuid() == 0) return "nobody";
  return ::getpwuid(::geteuid())->pw_name;
}

uid_t uid_of(const std::string& account) { return ::getpwnam(account.c_str())->pw_uid; }

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(bin());
    write_tool("systemctl", fake_systemctl);
    write_tool("sysusers", fake_sysusers);
    set_states({"inactive"});
  }

  fs::path bin() const { return temp / "bin"; }
  fs::path units() const { return temp / "units"; }
  fs::path unit_file() const { return units() / unit; }

  void write_tool(const std::string& tool, std::string_view script) {
    write_plain(bin() / tool, std::string(script));
    ::chmod((bin() / tool).c_str(), 0755);
  }

  void set_states(const std::vector<std::string>& states) {
    std::string text;
    for (const auto& state : states) text += state + "\n";
    write_plain(bin() / "states", text);
  }

  void fail(const std::string& verb) { write_plain(bin() / ("fail-" + verb), ""); }

  ServiceManager manager(std::string account = usable_account()) const {
    ServiceManagerOptions options;
    options.account = std::move(account);
    options.sysusers = bin() / "sysusers";
    options.stop_polls = 5;
    options.poll_interval = std::chrono::milliseconds(1);
    return ServiceManager(bin() / "systemctl", units(), options);
  }

  std::vector<std::string> systemctl_calls() const { return lines_of(read_file(bin() / "systemctl.log")); }
  std::vector<std::string> sysusers_calls() const { return lines_of(read_file(bin() / "sysusers.log")); }

  std::string exec_start() const {
    for (const std::string& line : lines_of(read_file(unit_file())))
      if (line.starts_with("ExecStart=")) return line.substr(10);
    return {};
  }

  void clear_logs() {
    fs::remove(bin() / "systemctl.log");
    fs::remove(bin() / "sysusers.log");
  }

  TempFolder temp;
};

// ------------------------------------------------------------ install

TEST_F(ServiceFixture, InstallWritesTheUnitAndCreatesTheAccount) {
  const std::string account = usable_account();
  const fs::path data = temp / "data dir";
  ASSERT_TRUE(manager().install_service(name, executable, data, false));
  EXPECT_EQ(read_file(unit_file()),
            "[Unit]\n"
            "Description=Tavrin AI Server\n"
            "StartLimitIntervalSec=60s\n"
            "StartLimitBurst=5\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/tavrin/bin/tavrin-ai-server\" \"--service\" \"--data-dir\" \"" +
                data.string() +
                "\"\n"
                "User=" +
                account +
                "\n"
                "KillMode=mixed\n"
                "Restart=on-failure\n"
                "RestartSec=1s\n"
                "Delegate=yes\n"
                "NoNewPrivileges=yes\n"
                "CapabilityBoundingSet=\n"
                "PrivateTmp=yes\n"
                "ProtectSystem=full\n"
                "ProtectKernelTunables=yes\n"
                "ProtectKernelModules=yes\n"
                "ProtectKernelLogs=yes\n"
                "ProtectHostname=yes\n"
                "RestrictSUIDSGID=yes\n"
                "RestrictRealtime=yes\n"
                "LockPersonality=yes\n"
                "SystemCallArchitectures=native\n"
                "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
                "\n"
                "[Install]\n"
                "WantedBy=multi-user.target\n");
  EXPECT_EQ(mode_of(unit_file()), 0644u) << "unit files are for anyone to read";
  EXPECT_THAT(sysusers_calls(), ElementsAre("--inline u " + account + " - \"Tavrin AI Server\" - -"));
  EXPECT_THAT(systemctl_calls(), ElementsAre("daemon-reload", "enable " + unit));
}

// A unit the package ships, or one the administrator masked, is theirs:
// installing makes the account and the data directory and nothing else,
// and uninstalling leaves the unit.
TEST_F(ServiceFixture, PackageUnitsAndMasksAreLeftAlone) {
  const fs::path package_units = temp / "package-units";
  fs::create_directories(package_units);
  fs::create_directories(units());
  for (const std::string label : {"package", "mask"}) {
    SCOPED_TRACE(label);
    clear_logs();
    std::error_code ignored;
    fs::remove(unit_file(), ignored);
    fs::remove(package_units / unit, ignored);
    if (label == "package") {
      write_plain(package_units / unit, "[Unit]\nDescription=shipped\n");
    } else {
      fs::create_symlink("/dev/null", unit_file());
    }
    ServiceManagerOptions options;
    options.account = usable_account();
    options.sysusers = bin() / "sysusers";
    options.package_unit_folder = package_units;
    ServiceManager shipped(bin() / "systemctl", units(), options);
    const fs::path data = temp / ("data-" + label);
    ASSERT_TRUE(shipped.install_service(name, executable, data, true));
    ASSERT_TRUE(shipped.install_root_service(name, "Updater", executable));
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_THAT(sysusers_calls(), ::testing::SizeIs(1));
    EXPECT_THAT(systemctl_calls(), IsEmpty());
    if (label == "package") {
      EXPECT_FALSE(fs::exists(unit_file()));
      EXPECT_EQ(read_file(package_units / unit), "[Unit]\nDescription=shipped\n");
    } else {
      EXPECT_EQ(fs::read_symlink(unit_file()), "/dev/null");
    }
    ASSERT_TRUE(shipped.uninstall_service(name));
    if (label == "mask") {
      EXPECT_EQ(fs::read_symlink(unit_file()), "/dev/null");
    }
    EXPECT_THAT(systemctl_calls(), ::testing::Not(::testing::Contains("disable " + unit)));
  }
}

// What the package ships: both units for the programs of one folder, the
// server's on the default data directory under the service account.
TEST(PackageUnits, AreTheServiceCommandsText) {
  TempFolder temp;
  ASSERT_TRUE(write_package_units("/opt/tavrin-ai-server", temp.path()));
  const std::string server = read_file(temp / "TavrinAIServer.service");
  EXPECT_EQ(server, server_unit_text("/opt/tavrin-ai-server/tavrin-ai-server", default_data_root(), service_account).value());
  EXPECT_NE(server.find("ExecStart=\"/opt/tavrin-ai-server/tavrin-ai-server\" \"--service\" \"--data-dir\" \"" +
                        default_data_root().string() + "\"\n"),
            std::string::npos)
      << server;
  const std::string updater = read_file(temp / "TavrinAIServerUpdater.service");
  EXPECT_EQ(updater, root_unit_text(updater_display_name, "/opt/tavrin-ai-server/tavrin-ai-updater").value());
  EXPECT_NE(updater.find("ExecStart=\"/opt/tavrin-ai-server/tavrin-ai-updater\" \"--service\"\n"), std::string::npos);
  // The updater runs dpkg, which writes /usr and /etc, and outlives nothing private.
  for (const char* absent : {"ProtectSystem=", "PrivateTmp=", "User="})
    EXPECT_EQ(updater.find(absent), std::string::npos) << absent;
  for (const char* unit : {"TavrinAIServer.service", "TavrinAIServerUpdater.service"})
    EXPECT_EQ(mode_of(temp / unit), 0644u) << unit;
  EXPECT_EQ(write_package_units("relative", temp.path()).error().code, "SERVICE_ARGUMENT_UNSUPPORTED");
}

struct StartCase {
  std::string name;
  bool start;
  std::string state;
  bool starts;
};

class InstallStart : public ServiceFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(InstallStart, StartsOnlyAStoppedServiceAndOnlyWhenAsked) {
  set_states({GetParam().state});
  ASSERT_TRUE(manager().install_service(name, executable, temp / "data", GetParam().start));
  std::vector<std::string> expected{"daemon-reload", "enable " + unit};
  if (GetParam().start) expected.push_back(show);
  if (GetParam().starts) expected.push_back("start " + unit);
  EXPECT_THAT(systemctl_calls(), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(States, InstallStart,
                         ::testing::Values(StartCase{"RegisterOnly", false, "inactive", false},
                                           StartCase{"Stopped", true, "inactive", true},
                                           StartCase{"Failed", true, "failed", true},
                                           StartCase{"Running", true, "active", false},
                                           StartCase{"Starting", true, "activating", false},
                                           StartCase{"Stopping", true, "deactivating", false}),
                         [](const auto& info) { return info.param.name; });

struct QuotingCase {
  std::string name;
  std::string folder;
  std::string word;
};

class InstallQuoting : public ServiceFixture, public ::testing::WithParamInterface<QuotingCase> {};

TEST_P(InstallQuoting, DataDirectoryIsOneExecStartWord) {
  ASSERT_TRUE(manager().install_service(name, executable, temp / GetParam().folder, false));
  EXPECT_EQ(exec_start(), "\"/opt/tavrin/bin/tavrin-ai-server\" \"--service\" \"--data-dir\" \"" + temp.path().string() +
                              "/" + GetParam().word + "\"");
}

INSTANTIATE_TEST_SUITE_P(Words, InstallQuoting,
                         ::testing::Values(QuotingCase{"Plain", "data", "data"},
                                           QuotingCase{"Blanks", "my data  dir", "my data  dir"},
                                           QuotingCase{"Specifier", "100%n", "100%%n"},
                                           QuotingCase{"Variable", "$HOME${X}", "$$HOME$${X}"},
                                           QuotingCase{"Quotes", "it's \"here\"", "it's \\\"here\\\""},
                                           QuotingCase{"Backslash", "a\\b", "a\\\\b"},
                                           QuotingCase{"Semicolon", ";", ";"},
                                           QuotingCase{"Unicode", "donn\xC3\xA9" "es", "donn\xC3\xA9" "es"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ServiceFixture, RelativeDataDirectoryIsRegisteredAsAbsolute) {
  ASSERT_TRUE(manager().install_service(name, executable, "relative/data", false));
  EXPECT_EQ(exec_start(), "\"/opt/tavrin/bin/tavrin-ai-server\" \"--service\" \"--data-dir\" \"" +
                              (fs::current_path() / "relative/data").string() + "\"");
  fs::remove_all(fs::current_path() / "relative");
}

TEST_F(ServiceFixture, InstallAgainRewritesTheDataDirectory) {
  ASSERT_TRUE(manager().install_service(name, executable, temp / "first", false));
  ASSERT_TRUE(manager().install_service(name, executable, temp / "second", false));
  EXPECT_THAT(exec_start(), ::testing::EndsWith("\"" + (temp / "second").string() + "\""));
  EXPECT_EQ(read_file(unit_file()).find("first"), std::string::npos);
}

TEST_F(ServiceFixture, NewDataDirectoryBelongsToTheAccount) {
  const std::string account = usable_account();
  const fs::path data = temp / "var/lib/Tavrin/AI-Server";
  ASSERT_TRUE(manager(account).install_service(name, executable, data, false));
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid_of(account));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(mode_of(temp / "var/lib/Tavrin"), 0755u);
}

TEST_F(ServiceFixture, ExistingDataDirectoryIsLeftAsItIs) {
  const fs::path data = temp / "existing";
  fs::create_directory(data);
  ::chmod(data.c_str(), 0750);
  struct stat before {};
  ::stat(data.c_str(), &before);
  ASSERT_TRUE(manager().install_service(name, executable, data, false));
  struct stat after {};
  ::stat(data.c_str(), &after);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

struct RefusedCase {
  std::string label;
  std::string name;
  fs::path executable;
  std::string folder;
};

class InstallRefusal : public ServiceFixture, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(InstallRefusal, NothingTheUnitCannotCarryReachesIt) {
  const fs::path data = temp / GetParam().folder;
  auto result = manager().install_service(GetParam().name, GetParam().executable, data, true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SERVICE_ARGUMENT_UNSUPPORTED");
  EXPECT_FALSE(fs::exists(units()));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_THAT(systemctl_calls(), IsEmpty());
  EXPECT_THAT(sysusers_calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, InstallRefusal,
    ::testing::Values(RefusedCase{"LineFeed", "TavrinAIServer", executable, "data\nUser=root"},
                      RefusedCase{"Tab", "TavrinAIServer", executable, "data\tdir"},
                      RefusedCase{"Control", "TavrinAIServer", executable, "data\x01"},
                      RefusedCase{"Delete", "TavrinAIServer", executable, "data\x7f"},
                      RefusedCase{"NotUtf8", "TavrinAIServer", executable, "data\xff"},
                      RefusedCase{"RelativeExecutable", "TavrinAIServer", "tavrin-ai-server", "data"},
                      RefusedCase{"ExecutableWithLineFeed", "TavrinAIServer", "/opt/x\n/y", "data"},
                      RefusedCase{"EmptyName", "", executable, "data"},
                      RefusedCase{"NameWithBlank", "Tavrin AI", executable, "data"},
                      RefusedCase{"TemplateName", "tavrin@", executable, "data"},
                      RefusedCase{"NameWithSlash", "../evil", executable, "data"}),
    [](const auto& info) { return info.param.label; });

TEST_F(ServiceFixture, AccountNameIsCheckedBeforeAnyCall) {
  auto result = manager("Bad Name").install_service(name, executable, temp / "data", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SERVICE_ARGUMENT_UNSUPPORTED");
  EXPECT_THAT(sysusers_calls(), IsEmpty());
}

TEST_F(ServiceFixture, AccountThatCannotBeCreatedStopsTheInstall) {
  fail("sysusers");
  auto result = manager().install_service(name, executable, temp / "data", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SERVICE_OPERATION_FAILED");
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_THAT(systemctl_calls(), IsEmpty());
}

TEST_F(ServiceFixture, AccountMissingAfterCreationStopsTheInstall) {
  auto result = manager("tavrin-no-such-account").install_service(name, executable, temp / "data", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SERVICE_ACCOUNT_UNAVAILABLE");
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_FALSE(fs::exists(temp / "data"));
}

struct InstallFailure {
  std::string verb;
  bool unit_written;
};

class InstallStepFailure : public ServiceFixture, public ::testing::WithParamInterface<InstallFailure> {};

TEST_P(InstallStepFailure, FailsAndKeepsWhatWasDone) {
  fail(GetParam().verb);
  auto result = manager().install_service(name, executable, temp / "data", true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SERVICE_OPERATION_FAILED");
  EXPECT_EQ(fs::exists(unit_file()), GetParam().unit_written);
  EXPECT_EQ(systemctl_calls().back().substr(0, GetParam().verb.size()), GetParam().verb);
}

INSTANTIATE_TEST_SUITE_P(Steps, InstallStepFailure,
                         ::testing::Values(InstallFailure{"daemon-reload", true}, InstallFailure{"enable", true},
                                           InstallFailure{"show", true}, InstallFailure{"start", true}),
                         [](const auto& info) {
                           std::string label = info.param.verb;
                           std::erase(label, '-');
                           return label;
                         });

TEST_F(ServiceFixture, MissingSystemctlIsUnavailable) {
  ServiceManagerOptions options;
  options.account = usable_account();
  options.sysusers = bin() / "sysusers";
  ServiceManager broken(temp / "no-systemctl", units(), options);
  auto result = broken.install_service(name, executable, temp / "data", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SERVICE_MANAGER_UNAVAILABLE");
  auto stopped = broken.stop_service(name);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "SERVICE_MANAGER_UNAVAILABLE");
}

// ------------------------------------------------------------ stop

struct StopCase {
  std::string name;
  std::vector<std::string> states;
  std::string failing_verb;
  std::string expected_error;  // empty: success
  std::vector<std::string> calls;
};

class StopService : public ServiceFixture, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopService, PollsUntilStopped) {
  set_states(GetParam().states);
  if (!GetParam().failing_verb.empty()) fail(GetParam().failing_verb);
  auto result = manager().stop_service(name);
  if (GetParam().expected_error.empty()) {
    EXPECT_TRUE(result) << result.error().code;
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, GetParam().expected_error);
  }
  EXPECT_THAT(systemctl_calls(), ElementsAreArray(GetParam().calls));
}

const std::string stop_request = "stop --no-block " + unit;

INSTANTIATE_TEST_SUITE_P(
    States, StopService,
    ::testing::Values(
        StopCase{"AbsentOrStoppedGetsNoRequest", {"inactive"}, "", "", {show}},
        StopCase{"FailedCountsAsStopped", {"failed"}, "", "", {show}},
        StopCase{"StopsAfterSomePolls", {"active", "active", "deactivating", "inactive"}, "", "",
                 {show, stop_request, show, show, show}},
        StopCase{"RefusedRequestIsDecidedByPolling", {"active", "failed"}, "stop", "", {show, stop_request, show}},
        StopCase{"TimesOutAfterTheLastPoll", {"active"}, "", "SERVICE_STOP_TIMEOUT",
                 {show, stop_request, show, show, show, show, show}},
        StopCase{"FailingQuery", {"active"}, "show", "SERVICE_OPERATION_FAILED", {show}},
        StopCase{"UnknownStateIsAnError", {"active", "exploded"}, "", "SERVICE_OPERATION_FAILED",
                 {show, stop_request, show}}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ uninstall

TEST_F(ServiceFixture, UninstallOfAnAbsentServiceSucceeds) {
  ASSERT_TRUE(manager().uninstall_service(name));
  EXPECT_THAT(systemctl_calls(), ElementsAre(show));
}

TEST_F(ServiceFixture, UninstallStopsDisablesAndRemoves) {
  ASSERT_TRUE(manager().install_service(name, executable, temp / "data", false));
  clear_logs();
  set_states({"active", "inactive"});
  ASSERT_TRUE(manager().uninstall_service(name));
  EXPECT_FALSE(fs::exists(unit_file()));
  EXPECT_THAT(systemctl_calls(), ElementsAre(show, stop_request, show, "disable " + unit, "daemon-reload"));
  EXPECT_TRUE(fs::exists(temp / "data"));
}

TEST_F(ServiceFixture, UninstallKeepsTheUnitWhenTheStopFails) {
  ASSERT_TRUE(manager().install_service(name, executable, temp / "data", false));
  clear_logs();
  set_states({"active"});
  auto result = manager().uninstall_service(name);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SERVICE_STOP_TIMEOUT");
  EXPECT_TRUE(fs::exists(unit_file()));
  for (const std::string& call : systemctl_calls()) EXPECT_FALSE(call.starts_with("disable")) << call;
}

TEST_F(ServiceFixture, UninstallKeepsTheUnitWhenDisableFails) {
  ASSERT_TRUE(manager().install_service(name, executable, temp / "data", false));
  fail("disable");
  auto result = manager().uninstall_service(name);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "SERVICE_OPERATION_FAILED");
  EXPECT_TRUE(fs::exists(unit_file()));
}

// ------------------------------------------------------------ dispatcher

TEST(ServiceDispatcher, RefusesOutsideTheServiceManager) {
  for (const char* socket : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv env("NOTIFY_SOCKET", socket);
    bool ran = false;
    EXPECT_FALSE(run_service_dispatcher(name, [&](ShutdownToken) {
      ran = true;
      return 0;
    }));
    EXPECT_FALSE(ran);
  }
}

TEST(ServiceDispatcher, RefusesANameThatIsNoUnitName) {
  ScopedEnv env("NOTIFY_SOCKET", "/run/systemd/notify");
  bool ran = false;
  EXPECT_FALSE(run_service_dispatcher("no unit/name", [&](ShutdownToken) {
    ran = true;
    return 0;
  }));
  EXPECT_FALSE(ran);
}

struct RunCase {
  std::string name;
  int stop_signal;  // 0: the body ends by itself
  int result;
  bool ready = true;  // the body reports readiness (twice: one message goes)
};

class ServiceRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ServiceRun, RunsTheBodyReportsItsReadinessAndKeepsItsResult) {
  TempFolder temp;
  testing::NotifySocket notify(temp / "notify");
  ASSERT_TRUE(notify.bound());
  int cancelled[2];
  int finish[2];
  ASSERT_EQ(::pipe(cancelled), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const RunCase run = GetParam();
  const pid_t service = start_child([&] {
    ::close(finish[1]);
    ::close(cancelled[0]);
    ::setenv("NOTIFY_SOCKET", (temp / "notify").c_str(), 1);
    report_service_ready();  // outside a body: nothing
    const bool entered = run_service_dispatcher(name, [&](ShutdownToken token) {
      if (run.ready) {
        report_service_ready();
        report_service_ready();
      }
      // With a stop signal on its way the token may already be cancelled here.
      if (run.stop_signal == 0 && token.cancelled()) return 7;
      if (run.stop_signal != 0) {
        if (!eventually([&] { return token.cancelled(); })) return 8;
        (void)!::write(cancelled[1], "c", 1);
        char go;
        (void)!::read(finish[0], &go, 1);
      }
      return run.result;
    });
    return entered ? 100 + service_exit_code() : 99;
  });
  ::close(finish[0]);
  ::close(cancelled[1]);  // a child that ends early gives an end of file, not a hang
  if (run.ready) {
    EXPECT_EQ(notify.receive(), "READY=1");
  }
  if (run.stop_signal != 0) {
    ::kill(service, run.stop_signal);
    char byte;
    EXPECT_EQ(::read(cancelled[0], &byte, 1), 1);
    EXPECT_EQ(notify.receive(0), std::nullopt) << "nothing more is reported while the body runs";
    ::kill(service, SIGTERM);  // a second stop changes nothing
    (void)!::write(finish[1], "g", 1);
  }
  EXPECT_EQ(notify.receive(), "STOPPING=1");
  EXPECT_EQ(wait_child(service), 100 + run.result);
  for (int fd : {cancelled[0], finish[1]}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Endings, ServiceRun,
                         ::testing::Values(RunCase{"StopSignal", SIGTERM, 0}, RunCase{"Interrupt", SIGINT, 0},
                                           RunCase{"StopAfterFailure", SIGTERM, 1},
                                           RunCase{"BodyFailsByItself", 0, 1}, RunCase{"BodyEndsByItself", 0, 0},
                                           RunCase{"NeverReady", 0, 3, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin::platform
