#include "ai-updater/platform/child_processes.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "ai-updater/platform/tests/updater_test_support.hpp"

using namespace tavrin::updater;
using namespace tavrin::updater::testing;
namespace fs = std::filesystem;

namespace {

class ChildProcessesTest : public ::testing::Test {
 protected:
  fs::path server(const std::string& body) const {
    const fs::path path = storage.base() / "tavrin-ai-server.exe";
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
  const auto environment = reduced_environment();
  ::unsetenv("TAVRIN_SECRET_FOR_TEST");
  const std::string temp = (storage.root() / "tmp").string();
  for (const std::string& expected : {std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), "TEMP=" + temp, "TMP=" + temp,
                                      "TMPDIR=" + temp, "PROGRAMDATA=" + storage.program_data().string()})
    EXPECT_NE(std::find(environment.begin(), environment.end(), expected), environment.end()) << expected;
  for (const std::string& entry : environment) EXPECT_FALSE(entry.starts_with("TAVRIN_SECRET_FOR_TEST")) << entry;
}

TEST_F(ChildProcessesTest, WorkersNeedATransactionId) {
  EXPECT_EQ(spawn_worker("../escape", storage.root()).error(), "UPDATE_TRANSACTION_INVALID");
  EXPECT_FALSE(fs::exists(storage.root() / "workers"));
  EXPECT_FALSE(worker_process_alive("0b6f3c52-8f0e-4b5e-9a43-3c1f9d2e7a10", std::nullopt, storage.root()));
  EXPECT_FALSE(worker_process_alive("0b6f3c52-8f0e-4b5e-9a43-3c1f9d2e7a10", static_cast<std::uint32_t>(::getpid()),
                                    storage.root()))
      << "a process that runs another image";
}

}  // namespace

namespace {

TEST_F(ChildProcessesTest, InstallerExitCodesAndCommandLine) {
  const fs::path folder = storage.base() / "Tavrin AI Server";
  fs::create_directories(folder);
  Config config;
  config.server_executable = (folder / "tavrin-ai-server.exe").string();
  const fs::path args = storage.base() / "args";
  struct Case {
    int exit;
    std::string expected;  // "restart", "no restart" or the code
  };
  // Linux keeps the low byte of an exit status: 1641 and 3010 arrive as 105 and 194.
  for (const Case& c : std::vector<Case>{{0, "no restart"}, {105, "restart"}, {194, "restart"},
                                         {1, "UPDATE_INSTALL_FAILED"}, {3, "UPDATE_INSTALL_FAILED"}}) {
    const fs::path package = server("for a in \"$@\"; do echo \"$a\"; done > '" + args.string() + "'\nexit " +
                                    std::to_string(c.exit) + "\n");
    auto result = run_installer(package, config);
    EXPECT_EQ(result ? (*result ? "restart" : "no restart") : result.error(), c.expected) << c.exit;
  }
  EXPECT_EQ(slurp(args), "/S\n/UPDATER\n/D=" + folder.string() + "\n");
  EXPECT_EQ(run_installer(storage.base() / "missing", config).error(), "UPDATE_INSTALL_FAILED");
  config.server_executable = "tavrin-ai-server.exe";
  EXPECT_EQ(run_installer(server("exit 0\n"), config).error(), "UPDATE_INSTALLATION_UNSAFE");
}

TEST_F(ChildProcessesTest, InstallerLeavesNothingRunning) {
  Config config;
  config.server_executable = (storage.base() / "tavrin-ai-server.exe").string();
  const fs::path pid_file = storage.base() / "left.pid";
  const fs::path package = server("sleep 600 &\necho $! > '" + pid_file.string() + "'\nexit 0\n");
  ASSERT_TRUE(run_installer(package, config).has_value());
  const pid_t left = std::stoi(slurp(pid_file));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(left, 0) == 0 && std::chrono::steady_clock::now() < give_up) {
    // A zombie of init's until reaped; its state tells it apart.
    const std::string stat = slurp("/proc/" + std::to_string(left) + "/stat");
    if (stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string stat = slurp("/proc/" + std::to_string(left) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

}  // namespace
