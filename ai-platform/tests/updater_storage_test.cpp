#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "ai-platform/listening_sockets.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-platform/updater_storage.hpp"

namespace tavrin::platform {
namespace {

using namespace testing;

TEST(UpdaterStorage, CreatedFoldersAreSafeAndUnsafeOnesRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the updater's storage is root's alone (needs root)";
  TempDir dir;
  const fs::path folder = dir.path() / "root" / "firewall";
  ASSERT_TRUE(create_storage_directory(folder));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(create_storage_directory(folder)) << "an existing safe folder is checked";

  ::chmod(folder.c_str(), 0750);
  EXPECT_EQ(create_storage_directory(folder).error(), "UPDATE_STORAGE_UNSAFE");
  fs::create_directory(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "linked");
  EXPECT_EQ(create_storage_directory(dir.path() / "linked" / "firewall").error(), "UPDATE_STORAGE_UNSAFE");
  EXPECT_EQ(verify_storage_acl(dir.path() / "missing").error(), "UPDATER_NOT_INSTALLED");
}

TEST(UpdaterStorage, SameFileIsDeviceAndInode) {
  TempDir dir;
  write_file(dir.path() / "a", "x");
  write_file(dir.path() / "copy", "x");
  fs::create_symlink(dir.path() / "a", dir.path() / "link");
  EXPECT_TRUE(same_file_path(dir.path() / "a", dir.path() / "link"));
  EXPECT_TRUE(same_file_path(dir.path() / "a", dir.path() / "." / "a"));
  EXPECT_FALSE(same_file_path(dir.path() / "a", dir.path() / "copy"));
  EXPECT_FALSE(same_file_path(dir.path() / "a", dir.path() / "missing"));

  const auto self = fs::read_symlink("/proc/self/exe");
  EXPECT_TRUE(process_image_matches(::getpid(), self));
  EXPECT_FALSE(process_image_matches(::getpid(), dir.path() / "a"));
}

TEST(ServicePid, FromTheServiceManagersAnswer) {
  TempDir dir;
  ScopedEnv path("PATH", dir.path().string());
  struct Case {
    const char* answer;
    std::optional<pid_t> pid;
  };
  const Case cases[] = {
      {"MainPID=4242\nActiveState=active\n", 4242},
      {"MainPID=4242\nActiveState=inactive\n", std::nullopt},
      {"MainPID=0\nActiveState=active\n", std::nullopt},
      {"MainPID=x1\nActiveState=active\n", std::nullopt},
  };
  for (const Case& c : cases) {
    write_script(dir.path() / "systemctl",
                 std::string("[ \"$4\" = TavrinAIServer.service ] || exit 3\nprintf '") + c.answer + "'\n");
    const auto pid = running_service_pid("TavrinAIServer");
    if (c.pid) {
      EXPECT_EQ(pid, *c.pid) << c.answer;
    } else {
      EXPECT_EQ(pid.error(), "UPDATER_SERVICE_REQUIRED") << c.answer;
    }
  }
}

// A child that lives until killed, holding none of the test's descriptors.
pid_t sleeping_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close_range(3, ~0U, 0);
    ::pause();
    ::_exit(0);
  }
  return pid;
}

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ServicePid, RememberedWhileTheMainProcessLives) {
  TempDir dir;
  ScopedEnv path("PATH", dir.path().string());
  const fs::path named = dir.path() / "main-pid";
  const fs::path runs = dir.path() / "runs";
  write_script(dir.path() / "systemctl", "echo run >> '" + runs.string() + "'\nread pid < '" + named.string() +
                                             "'\nprintf 'MainPID=%s\\nActiveState=active\\n' \"$pid\"\n");
  const auto run_count = [&] {
    const std::string text = read_file(runs);
    return std::count(text.begin(), text.end(), '\n');
  };
  ServiceMainProcess server("TavrinAIServer");

  const pid_t first = sleeping_child();
  write_file(named, std::to_string(first) + "\n");
  EXPECT_EQ(server.pid(), first);
  EXPECT_EQ(server.pid(), first);
  EXPECT_EQ(run_count(), 1) << "a living main process is not looked up again";

  // A restart: the old process is gone, the unit names a new one.
  const pid_t second = sleeping_child();
  write_file(named, std::to_string(second) + "\n");
  end_child(first);
  EXPECT_EQ(server.pid(), second);
  EXPECT_EQ(run_count(), 2);

  // A stopped unit is asked again each time.
  end_child(second);
  write_file(named, "0\n");
  EXPECT_EQ(server.pid().error(), "UPDATER_SERVICE_REQUIRED");
  EXPECT_EQ(server.pid().error(), "UPDATER_SERVICE_REQUIRED");
  EXPECT_EQ(run_count(), 4);
}

TEST(ListeningSockets, AnyAddressOfThisProcess) {
  const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin6_port);
  EXPECT_TRUE(process_listens_on_port(::getpid(), port));
  EXPECT_FALSE(process_listens_on_port(::getppid(), port));
  ::close(listener);
  EXPECT_FALSE(process_listens_on_port(::getpid(), port));
}

}  // namespace
}  // namespace tavrin::platform
