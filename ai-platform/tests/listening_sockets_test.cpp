/*
 * Checks how the platform finds out whether a given process, or its process group, holds the
 * listening loopback socket of a port. Two tests feed fixed text to the parsers of the kernel's
 * socket table and of a process stat line. The other two open real sockets and ask about this
 * process, forked children and a launched program. Forked children pause until they are killed and
 * reaped at the end of their test.
 */
#include "ai-platform/listening_sockets.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ai-platform/process_launcher.hpp"

namespace tavrin::platform {
namespace {

TEST(LoopbackListeners, ReadsOnlyListeningLoopbackRowsOfThePort) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4343 1 0\n"
      "   2: 0100007F:1F90 0100007F:C000 01 00000000:00000000 00:00000000 00000000  1000        0 4444 1 0\n"
      "   3: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4545 1 0\n"
      "   4: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 0 1 0\n"
      "   5: garbage\n";
  EXPECT_EQ(loopback_listener_inodes(table, 8080), (std::vector<std::uint64_t>{4242}));
  EXPECT_TRUE(loopback_listener_inodes(table, 9).empty());
  EXPECT_TRUE(loopback_listener_inodes("", 8080).empty());
}

// Port 0 in the zeroed address lets the kernel pick a free port, which `getsockname` then reads
// back. The caller owns the descriptor; -1 means that bind or listen failed.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) return -1;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(LoopbackListeners, TellsTheHolderFromAnotherProcess) {
  std::uint16_t port = 0;
  const int fd = listen_on_loopback(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(process_listens_on_loopback(::getpid(), port), true);

  // Another process of ours holds no descriptor of that socket.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The fork inherited the descriptor; a fresh program would not.
  EXPECT_EQ(process_listens_on_loopback(child, port), true);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // The socket was opened with `SOCK_CLOEXEC`, so the exec of `sleep` closes the inherited copy
  // and the new program does not hold it.
  auto sleeper = launch_process({.program = "/bin/sleep", .arguments = {"30"}});
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(process_listens_on_loopback(sleeper->pid(), port), false);

  ::close(fd);
  EXPECT_EQ(process_listens_on_loopback(::getpid(), port), false);
}

// The command name may itself contain spaces and parentheses, so fields count from the last `)`:
// state, parent, group. In `(a) b (c)) S 1 77` that gives 77. A line without parentheses or
// without the group field gives nothing.
TEST(LoopbackListeners, ProcessGroupOfAStatLine) {
  EXPECT_EQ(process_group_of("4242 (llama-server) S 1 4240 4240 0 -1 4194560"), 4240);
  EXPECT_EQ(process_group_of("4242 (a) b (c)) S 1 77 77 0"), 77);
  EXPECT_EQ(process_group_of("4242 llama-server S 1 77"), std::nullopt);
  EXPECT_EQ(process_group_of("4242 (x) S 1"), std::nullopt);
}

// A launcher that does not exec: its child, in the launcher's group, listens.
TEST(LoopbackListeners, AGroupCountsWhenALauncherChildHoldsThePort) {
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  // Both the leader and this process call `setpgid`, so the group exists whichever of them runs
  // first.
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    // This fork comes after the leader's `setpgid`, so the grandchild is born into the new group.
    // It opens the socket itself, and the leader never has a descriptor for it.
    if (::fork() == 0) {
      std::uint16_t port = 0;
      if (listen_on_loopback(port) < 0) ::_exit(1);
      (void)!::write(channel[1], &port, sizeof port);
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  ::setpgid(leader, leader);
  ::close(channel[1]);
  std::uint16_t port = 0;
  // The read blocks until the grandchild has written its port, which it does only once it listens,
  // so the checks below cannot run too early.
  ASSERT_EQ(::read(channel[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(channel[0]);
  EXPECT_EQ(process_listens_on_loopback(leader, port), false);
  EXPECT_EQ(process_group_listens_on_loopback(leader, port), true);
  // This process is not of that group, and holds nothing.
  EXPECT_EQ(process_group_listens_on_loopback(::getpid(), port), false);
  ::killpg(leader, SIGKILL);
  ::waitpid(leader, nullptr, 0);
}

}  // namespace
}  // namespace tavrin::platform
