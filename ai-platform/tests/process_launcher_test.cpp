/*
 * Starts real child processes through the launcher and checks what reaches them, how they stop and
 * what is left afterwards. A test calls spawn_in_job, learns what happened inside from captured
 * output or a pid file, then terminates or releases the JobChild. For the job as a whole the
 * evidence comes from /proc and the cgroup2 mount. The family tests share a fixture that first
 * probes whether cgroups can be created, because the answer decides what may be expected. Tests
 * that look for helper processes compare this process's children with a set taken before the
 * start, so that set must come first.
 */
#include "ai-platform/process_launcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/fuse_hold.hpp"

extern char** environ;

namespace tavrin::platform {
namespace {

using namespace testing;

// Generous: a killed process on a loaded machine ends within it.
constexpr std::chrono::milliseconds end_patience{30'000};

// Returns only when every copy of the pipe's write end is closed. A descendant that keeps the pipe
// open holds this call up as well, so it suits programs that end by themselves.
std::string read_to_end(UniqueFd fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file and a read error both finish here, so an error shows up merely as shorter
      // text. An interrupted read goes round the loop again.
      return text;
    }
  }
}

// Runs one asynchronous operation to its end; nothing if it has not ended
// within the limit (which only keeps a hang from blocking the suite).
template <class T>
std::optional<T> run_async(boost::asio::awaitable<T> operation, std::chrono::seconds limit = std::chrono::seconds(60)) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T value) {
    if (!error) result = std::move(value);
  });
  // Comes back as soon as no work is left, so a generous limit costs nothing when the operation
  // completes.
  io.run_for(limit);
  return result;
}

// Children of every thread of this process, zombies included.
std::set<pid_t> children_of_this_process() {
  std::set<pid_t> children;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream in(read_file(task.path() / "children"));
    for (pid_t pid = 0; in >> pid;) children.insert(pid);
  }
  return children;
}

// Polls until the file exists and then parses it at once. The writer must therefore make the name
// appear with its text complete, since std::stoi throws on an empty file. Empty when the file does
// not turn up in time.
std::optional<pid_t> read_pid_file(const fs::path& file) {
  std::optional<pid_t> pid;
  eventually([&] {
    if (!fs::exists(file)) return false;
    pid = std::stoi(read_file(file));
    return true;
  });
  return pid;
}

// ---------------------------------------------------------------- environment

struct EnvironmentCase {
  std::string name;
  friend void PrintTo(const EnvironmentCase& c, std::ostream* out) { *out << c.name; }
  std::vector<std::string_view> server;
  std::vector<std::string> child;
};

class FilteredEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(FilteredEnvironment, PassesOnlyAllowedNamesInListOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(filtered_environment(launcher_environment_names, c.server), c.child);
}

// PATHS=/a guards against matching a name by its prefix. A bare TMP without an equals sign is no
// variable and is dropped, while TEMP= is kept with its empty value. In exact_spelling_wins the
// other spelling stands first in the server's list and still loses to PATH=/usr/bin.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilteredEnvironment,
    ::testing::Values(
        EnvironmentCase{"nothing_allowed", {"HOME=/root", "SECRET=x", "PATHS=/a"}, {}},
        EnvironmentCase{"list_order_not_server_order",
                        {"TMP=/t", "CUDA_VISIBLE_DEVICES=0", "PATH=/bin", "HOME=/root"},
                        {"PATH=/bin", "TMP=/t", "CUDA_VISIBLE_DEVICES=0"}},
        EnvironmentCase{"empty_value_stays_empty", {"TEMP=", "TMP"}, {"TEMP="}},
        EnvironmentCase{"other_spelling_passes_under_the_list_name", {"tmp=/t", "Path=/usr/bin"},
                        {"PATH=/usr/bin", "TMP=/t"}},
        EnvironmentCase{"exact_spelling_wins", {"Path=/other", "PATH=/usr/bin"}, {"PATH=/usr/bin"}},
        EnvironmentCase{"value_keeps_its_equals_signs", {"LD_LIBRARY_PATH=a=b"}, {"LD_LIBRARY_PATH=a=b"}}),
    [](const auto& info) { return info.param.name; });

// Covers the real environment from end to end. The differently spelled Cuda_Visible_Devices=1 must
// arrive under the listed name, the empty TEMP must arrive as TEMP=, and the token, HOME and
// WINDIR must not arrive at all.
TEST(ChildProcessLauncher, ChildEnvironmentHoldsExactlyTheAllowedNames) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv temp("TEMP", "");
  ScopedEnv tmp("TMP", std::nullopt);
  ScopedEnv library("LD_LIBRARY_PATH", "/opt/engine/lib");
  ScopedEnv cuda("CUDA_VISIBLE_DEVICES", std::nullopt);
  ScopedEnv cuda_other_case("Cuda_Visible_Devices", "1");
  ScopedEnv vulkan("GGML_VK_VISIBLE_DEVICES", std::nullopt);
  ScopedEnv secret("TAVRIN_ADMIN_TOKEN", "do-not-pass");
  ScopedEnv home("HOME", "/root");
  ScopedEnv windows("WINDIR", "C:\\Windows");

  auto child = spawn_in_job(test_child_program(), {"env"}, true);
  ASSERT_TRUE(child) << child.error().message();
  const auto entries = lines_of(read_to_end(child->take_stdout()));
  const std::set<std::string> received(entries.begin(), entries.end());
  // The engine's own folder comes first on the library path, the server's after it.
  const std::set<std::string> expected{"PATH=/usr/bin:/bin", "TEMP=",
                                       "LD_LIBRARY_PATH=" + std::filesystem::absolute(test_child_program()).parent_path().string() + ":/opt/engine/lib",
                                       "CUDA_VISIBLE_DEVICES=1"};
  EXPECT_EQ(received, expected);
  // The set above would hide a variable passed twice, so the raw lines are counted too.
  EXPECT_EQ(entries.size(), expected.size());
}

// With no library path of the server's, the entry must be the folder alone. A trailing colon would
// add an empty element, which the dynamic loader takes as the current directory.
TEST(ChildProcessLauncher, AnEngineFindsTheLibrariesBesideItWithoutALibraryPathOfTheServers) {
  ScopedEnv library("LD_LIBRARY_PATH", std::nullopt);
  const std::vector<std::string> environment = engine_environment("/opt/engines/e1/runtime");
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "LD_LIBRARY_PATH=/opt/engines/e1/runtime"), 1);
}

// ---------------------------------------------------------------- start

TEST(ChildProcessLauncher, ChildRunsInTheProgramsFolderWithOnlyItsStandardStreams) {
  TempDir dir;
  fs::create_directories(dir / "engine" / "bin");
  const fs::path program = dir / "engine" / "bin" / "probe";
  // The program is reached through a link, so the expected working folder is the one holding the
  // link, not the one holding its target.
  fs::create_symlink(test_child_program(), program);
  // A descriptor the server left inheritable must not reach the child.
  const int stray = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(stray, 0);

  // Both children have to start while stray is open, or there would be nothing for them to
  // inherit.
  auto cwd = spawn_in_job(program, {"cwd"}, true);
  auto fds = spawn_in_job(program, {"fds"}, true);
  ::close(stray);
  ASSERT_TRUE(cwd) << cwd.error().message();
  ASSERT_TRUE(fds) << fds.error().message();
  EXPECT_EQ(lines_of(read_to_end(cwd->take_stdout())), std::vector<std::string>{(dir / "engine" / "bin").string()});

  std::map<int, std::string> open;
  // Each line is a descriptor number, a space and what it refers to: "0 /dev/null" becomes open[0]
  // = "/dev/null". Only the first space splits, so a target may contain spaces.
  for (const auto& line : lines_of(read_to_end(fds->take_stdout()))) {
    const auto space = line.find(' ');
    open[std::stoi(line.substr(0, space))] = line.substr(space + 1);
  }
  // Three entries could still be the wrong three. In that case open[...] yields an empty string
  // for the absent number and a check below fails.
  ASSERT_EQ(open.size(), 3u) << "descriptors beyond 0, 1 and 2 were inherited";
  EXPECT_EQ(open[0], "/dev/null");
  EXPECT_TRUE(open[1].starts_with("pipe:")) << open[1];
  EXPECT_TRUE(open[2].starts_with("pipe:")) << open[2];
  // The link text of a pipe carries its inode number, so different texts mean that output and
  // errors have a pipe each.
  EXPECT_NE(open[1], open[2]);
}

TEST(ChildProcessLauncher, WithoutCaptureBothOutputsGoToTheNullDevice) {
  // The child has to be alive while its links under /proc are read, which is why it sleeps.
  auto child = spawn_in_job("/usr/bin/sleep", {"30"}, false);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(child->has_stdout());
  EXPECT_FALSE(child->has_stderr());
  const std::string fd_dir = "/proc/" + std::to_string(child->pid()) + "/fd/";
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(fs::read_symlink(fd_dir + fd), "/dev/null") << fd;
}

TEST(ChildProcessLauncher, CaptureGivesBothReaders) {
  TempDir dir;
  const auto script = write_script(dir / "both.sh", "echo out\necho err >&2\n");
  auto child = spawn_in_job(script, {}, true);
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE(child->has_stdout());
  ASSERT_TRUE(child->has_stderr());
  // Reading one stream to its end before the other works because the script writes so little. A
  // child that filled the error pipe meanwhile would block and never close its output.
  EXPECT_EQ(read_to_end(child->take_stdout()), "out\n");
  EXPECT_EQ(read_to_end(child->take_stderr()), "err\n");
}

TEST(ChildProcessLauncher, ArgumentsArriveUnchangedAndInOrder) {
  TempDir dir;
  // The brackets make empty and spaced arguments visible. Were a shell to interpret the arguments
  // on the way, "a b" would arrive as two and "*" could turn into file names.
  const auto script = write_script(dir / "args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  auto child = spawn_in_job(script, {"--model", "a b", "", "\"quoted\"", "*"}, true);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(read_to_end(child->take_stdout()), "[--model]\n[a b]\n[]\n[\"quoted\"]\n[*]\n");
}

struct StartFailure {
  std::string name;
  friend void PrintTo(const StartFailure& c, std::ostream* out) { *out << c.name; }
  std::string program;       // relative to a temp folder when not absolute
  std::string file_text;     // written there when not empty
  std::error_code expected;  // the error the start fails with
};

class ChildProcessLauncherFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(ChildProcessLauncherFailure, FailsWithoutLeavingAChild) {
  const auto& c = GetParam();
  TempDir dir;
  fs::path program = c.program;
  // Only a relative path with a folder in it is moved under the temp folder: "bin/llama-server"
  // is, while "", "/" and the bare "llama-server" must reach the launcher as they stand.
  if (!c.program.empty() && program.is_relative() && program.has_parent_path()) program = dir / program;
  // Two cases use the same path and differ in this step. Without a text the file is missing; with
  // one it exists but has no execute permission, and the start must tell the two apart.
  if (!c.file_text.empty()) write_file(program, c.file_text);
  const auto before = children_of_this_process();
  auto child = spawn_in_job(program, {}, true);
  ASSERT_FALSE(child);
  // Comparing with a condition matches by meaning. Two error codes with the same number but from
  // different categories, system and generic, would count as unequal.
  EXPECT_EQ(child.error(), c.expected.default_error_condition()) << child.error().message();
  // A failed start reaps what it forked.
  for (pid_t pid : children_of_this_process()) EXPECT_TRUE(before.contains(pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChildProcessLauncherFailure,
    ::testing::Values(StartFailure{"empty_path", "", "", invalid_executable_error()},
                      StartFailure{"bare_root", "/", "", invalid_executable_error()},
                      StartFailure{"bare_name", "llama-server", "", invalid_executable_error()},
                      StartFailure{"missing_file", "bin/llama-server", "",
                                   std::make_error_code(std::errc::no_such_file_or_directory)},
                      StartFailure{"not_executable", "bin/llama-server", "#!/bin/sh\n",
                                   std::make_error_code(std::errc::permission_denied)}),
    [](const auto& info) { return info.param.name; });

TEST(ChildProcessLauncher, InvalidExecutableSaysSo) {
  EXPECT_EQ(invalid_executable_error().message(), "Invalid executable");
}

// ---------------------------------------------------------------- stop

// The cgroup2 path of a process ("/..."); empty when it has none or is gone.
std::string cgroup_of(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

// The cgroup2 mount, where this process may create cgroups beneath its own;
// judged apart from the launcher, by making one.
std::optional<fs::path> cgroup_mount_if_creatable() {
  const fs::path own = cgroup_of(::getpid());
  if (own.empty()) return std::nullopt;
  for (const fs::path mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (!fs::exists(mount / "cgroup.controllers")) continue;  // a version 1 hierarchy, or none
    // relative_path drops the leading slash, because joining an absolute path onto mount would
    // replace mount altogether. The pid in the name keeps test processes that run side by side
    // from colliding.
    const fs::path probe = mount / own.relative_path() / ("probe-" + std::to_string(::getpid()));
    // A refusal moves on to the next mount point, so an empty answer means that neither place lets
    // this process create a cgroup.
    if (::mkdir(probe.c_str(), 0755) != 0) continue;
    ::rmdir(probe.c_str());
    return mount;
  }
  return std::nullopt;
}

// Gone for good: no such process, or at most a zombie that someone else reaps.
bool gone(pid_t pid) {
  const auto stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain spaces or a closing one, so the
  // last one is searched for. From "42 (a) b) Z 1" the rest is " Z 1": state Z, parent 1, which
  // counts as gone.
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return true;
  std::istringstream fields(stat->substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return (state == 'Z' || state == 'X') && parent != ::getpid();
}

// Processes end some time after the kill that hits them, so the state is polled for up to five
// seconds instead of looked at once.
bool soon_gone(pid_t pid) {
  return eventually([pid] { return gone(pid); }, std::chrono::seconds(5));
}

// Kills at the end of a test what a failed check would leave running, through
// pidfds, so that no process that took a number over can be hit.
class KillLeftovers {
 public:
  // Results are ignored: for a process that has already ended the signal just fails.
  ~KillLeftovers() {
    for (const UniqueFd& fd : fds_) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0U);
  }
  // Call this while the pid is known to belong to the intended process. From then on the
  // descriptor refers to that process, even if the number is used again.
  void add(pid_t pid) { fds_.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U))); }

 private:
  std::vector<UniqueFd> fds_;
};

// The process must still exist, zombie or not: opening the task folder of one that is gone throws.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> children;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream in(read_file(task.path() / "children"));
    for (pid_t child = 0; in >> child;) children.insert(child);
  }
  return children;
}

// A child that starts a grandchild in its group and records its pid.
fs::path family_script(const TempDir& dir, const std::string& grandchild) {
  return write_script(dir / "family.sh", grandchild + " &\necho $! > \"$1.tmp\" && /usr/bin/mv \"$1.tmp\" \"$1\"\n" +
                                             "exec /usr/bin/sleep 300\n");
}

TEST(ChildProcessLauncher, TerminateEndsTheGroupAndWaitsForTheChild) {
  TempDir dir;
  const auto script = family_script(dir, "/usr/bin/sleep 300");
  auto child = spawn_in_job(script, {(dir / "grandchild.pid").string()}, true);
  ASSERT_TRUE(child) << child.error().message();
  const auto grandchild = read_pid_file(dir / "grandchild.pid");
  ASSERT_TRUE(grandchild);

  // The answer has three layers: empty if the operation did not complete, an error if it failed,
  // and otherwise whether the child ended within end_patience.
  const auto result = run_async(terminate_job_process(*child, end_patience));
  ASSERT_TRUE(result) << "terminate did not complete";
  ASSERT_TRUE(result->has_value()) << result->error().message();
  EXPECT_TRUE(**result) << "it ended";
  ASSERT_TRUE(child->exit_status());
  EXPECT_EQ(child->exit_status()->signal, SIGKILL);
  EXPECT_TRUE(ends(*grandchild));
}

TEST(ChildProcessLauncher, TerminateDoesNotWaitForOutputHeldOpenOutsideTheGroup) {
  TempDir dir;
  // The grandchild leaves the group and keeps the output pipes open.
  const auto script = family_script(dir, "/usr/bin/setsid /usr/bin/sleep 300");
  auto child = spawn_in_job(script, {(dir / "grandchild.pid").string()}, true);
  ASSERT_TRUE(child) << child.error().message();
  const auto grandchild = read_pid_file(dir / "grandchild.pid");
  ASSERT_TRUE(grandchild);

  // Where no cgroup can be made, this grandchild outlives the terminate call, so it is registered
  // beforehand to be killed when the test ends.
  KillLeftovers leftovers;
  leftovers.add(*grandchild);
  // The grandchild holds the pipes for 300 seconds and run_async gives up after 60. A terminate
  // that waited for end of file would therefore leave result empty.
  const auto result = run_async(terminate_job_process(*child, end_patience));
  ASSERT_TRUE(result) << "terminate waited on the pipe";
  // An error becomes false here, so one comparison rules out both a failure and a child that did
  // not end.
  EXPECT_EQ(result->value_or(false), true);
  EXPECT_TRUE(child->exit_status());
  // Where the job has a cgroup, terminating it reaches what left the group as well.
  if (cgroup_mount_if_creatable()) {
    EXPECT_TRUE(soon_gone(*grandchild));
  }
}

TEST(ChildProcessLauncher, TerminateStopsAChildBlockedOnAFullPipe) {
  // The read ends stay open inside child though nobody reads them. The writer thus blocks instead
  // of being ended by SIGPIPE, and SIGKILL is the signal to expect.
  auto child = spawn_in_job(test_child_program(), {"flood"}, true);
  ASSERT_TRUE(child) << child.error().message();
  // Nobody reads: the child soon blocks writing.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto result = run_async(terminate_job_process(*child, end_patience));
  ASSERT_TRUE(result) << "terminate did not complete";
  EXPECT_EQ(result->value_or(false), true);
  ASSERT_TRUE(child->exit_status());
  EXPECT_EQ(child->exit_status()->signal, SIGKILL);
}

// A process killed while a thread of it waits in the kernel (a read that its
// file system leaves unanswered) cannot end: the wait for it returns at its
// limit, the process killed and unreaped with its owner, and it ends once
// the read returns.
TEST(ChildProcessLauncher, TerminateOfAProcessThatCannotEndReturnsAtItsLimit) {
  if (::geteuid() != 0) GTEST_SKIP() << "a FUSE mount of the test's own needs root";
  TempDir dir;
  tavrin::testing::FuseHold hold(dir / "hold");
  ASSERT_TRUE(hold.mounted()) << hold.failure();
  auto child = spawn_in_job("/bin/cat", {hold.held_file().string()}, true);
  ASSERT_TRUE(child) << child.error().message();
  // Waits up to 30 seconds (3000 times 10 ms) until the read is really held. A kill before that
  // point would simply end the program and test nothing.
  for (int i = 0; i < 3000 && hold.reads_held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hold.reads_held(), 1u);
  const auto result = run_async(terminate_job_process(*child, std::chrono::milliseconds(500)));
  // Running into the limit is an answer, not an error: the call completes, reports success and
  // carries false.
  ASSERT_TRUE(result && result->has_value());
  EXPECT_FALSE(**result) << "it ended, held in its read";
  EXPECT_FALSE(child->exit_status());
  // The kill is already pending, so letting the read return is enough for the process to end. The
  // wait below then collects it through the same child object, which shows that ownership was
  // kept.
  hold.let_go();
  const auto ended = child->wait_for(end_patience);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

struct ExitCase {
  std::string name;
  friend void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }
  std::string script;
  ExitStatus status;
};

class ChildProcessExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ChildProcessExit, ExitIsObservedAndTerminateAfterItSucceeds) {
  const auto& c = GetParam();
  TempDir dir;
  auto child = spawn_in_job(write_script(dir / "exit.sh", c.script), {}, true);
  ASSERT_TRUE(child) << child.error().message();
  const auto exit = run_async(async_wait_exit(*child));
  ASSERT_TRUE(exit && exit->has_value());
  EXPECT_EQ(**exit, c.status);
  // The exit was already seen: nothing is killed, nothing fails.
  const auto terminated = run_async(terminate_job_process(*child, end_patience));
  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->value_or(false), true);
  EXPECT_EQ(child->exit_status(), c.status);
  // The kernel hands out an exit status once, when the process is reaped. Asking again must give
  // the remembered status, not an error about a missing child.
  const auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, c.status);
}

// The status pairs an exit code with a signal: "exit 3" gives {3, 0}, and a shell that sends
// itself SIGTERM gives {0, SIGTERM}.
INSTANTIATE_TEST_SUITE_P(Cases, ChildProcessExit,
                         ::testing::Values(ExitCase{"success", "exit 0\n", {0, 0}},
                                           ExitCase{"failure_code", "exit 3\n", {3, 0}},
                                           ExitCase{"signal", "kill -TERM $$\n", {0, SIGTERM}}),
                         [](const auto& info) { return info.param.name; });

TEST(ChildProcessLauncher, NonBlockingChecksSeeTheChildRunThenEnd) {
  auto child = spawn_in_job("/usr/bin/sleep", {"300"}, true);
  ASSERT_TRUE(child) << child.error().message();
  const auto running = child->try_wait();
  // Success with nothing inside means that the child is still running; the same holds for wait_for
  // when its time runs out.
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  const auto waited = child->wait_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(waited);
  EXPECT_FALSE(*waited);
  child->kill();
  const auto ended = child->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->signal, SIGKILL);
}

TEST(ChildProcessLauncher, AWaitForTheExitCanBeAbandoned) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto child = spawn_in_job("/usr/bin/sleep", {"300"}, true);
  ASSERT_TRUE(child) << child.error().message();
  boost::asio::io_context io;
  std::optional<std::size_t> first_to_end;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
        // Index 0 is the exit and 1 the timer. The operator cancels the loser and waits until it
        // has stopped. If async_wait_exit ignored cancellation, the 300-second sleep would outlast
        // the 60 seconds given to io below, and first_to_end would stay empty.
        const auto outcome = co_await (async_wait_exit(*child) || timer.async_wait(boost::asio::use_awaitable));
        first_to_end = outcome.index();
      },
      boost::asio::detached);
  io.run_for(std::chrono::seconds(60));
  ASSERT_EQ(first_to_end, 1u) << "the time limit should have ended the wait";
  // Waiting changed nothing: the child runs on and the owner still ends it.
  EXPECT_TRUE(process_running(child->pid()));
  const auto terminated = run_async(terminate_job_process(*child, end_patience));
  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->value_or(false), true);
}

TEST(ChildProcessLauncher, MovingTheChildMovesOwnership) {
  auto launched = spawn_in_job("/usr/bin/sleep", {"300"}, true);
  ASSERT_TRUE(launched) << launched.error().message();
  // Taken before the move, because the later checks need the number when launched no longer owns
  // the child.
  const pid_t pid = launched->pid();
  JobChild owner = std::move(*launched);
  launched = std::unexpected(std::error_code());  // the moved-from value is released: nothing happens
  EXPECT_TRUE(process_running(pid));
  owner = JobChild();  // releasing the owner ends it
  EXPECT_TRUE(ends(pid));
}

// ---------------------------------------------------------------- the whole job

struct FamilyCase {
  std::string name;
  friend void PrintTo(const FamilyCase& c, std::ostream* out) { *out << c.name; }
  bool own_session = false;     // the grandchild leaves the job's process group
  bool cgroups_hidden = false;  // the server sees no cgroup2 mount
};

// The test child starts a grandchild and writes its pid to a file.
class JobFamily : public ::testing::TestWithParam<FamilyCase> {
 protected:
  // The grandchild in its own session is skipped without a usable mount. The cases that stay in
  // the process group run either way, and mount_ then tells the later checks whether to expect a
  // cgroup.
  void SetUp() override {
    mount_ = cgroup_mount_if_creatable();
    if (GetParam().own_session && !mount_)
      GTEST_SKIP() << "no cgroup can be created beneath this process's own here: only a cgroup holds a "
                      "grandchild that leaves the process group";
  }

  std::vector<std::string> family_arguments() const {
    std::vector<std::string> arguments{"family", (dir_ / "grandchild.pid").string()};
    if (GetParam().own_session) arguments.push_back("session");
    return arguments;
  }

  std::optional<pid_t> grandchild() const { return read_pid_file(dir_ / "grandchild.pid"); }

  // Where cgroups can be made, the child runs in one of its own, the grandchild with it.
  void expect_job_cgroup(pid_t child, pid_t grandchild, pid_t server) {
    job_cgroup_ = cgroup_of(child);
    if (job_cgroups()) {
      EXPECT_NE(job_cgroup_, cgroup_of(server)) << "the child shares the server's cgroup";
    } else {
      EXPECT_EQ(job_cgroup_, cgroup_of(server));
    }
    EXPECT_EQ(cgroup_of(grandchild), job_cgroup_);
  }

  bool job_cgroups() const { return mount_ && !GetParam().cgroups_hidden; }

  void expect_job_cgroup_removed() const {
    if (!job_cgroups()) return;
    const fs::path folder = *mount_ / fs::path(job_cgroup_).relative_path();
    // Removal can only follow the end of the last process in the cgroup, so it is awaited rather
    // than expected at once.
    EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, std::chrono::seconds(5)))
        << folder << " was left behind";
  }

  TempDir dir_;
  std::optional<fs::path> mount_;
  std::string job_cgroup_;
  // Declared last and so destroyed first: leftover processes are killed before dir_ is destroyed.
  KillLeftovers leftovers_;
};

class JobRelease : public JobFamily {};

TEST_P(JobRelease, ReleasingTheChildEndsTheWholeJob) {
  const auto before = children_of_this_process();
  auto child = spawn_in_job(test_child_program(), family_arguments(), true);
  ASSERT_TRUE(child) << child.error().message();
  leftovers_.add(child->pid());
  const auto grandchild = this->grandchild();
  ASSERT_TRUE(grandchild);
  leftovers_.add(*grandchild);
  ASSERT_TRUE(process_running(*grandchild));
  // Holds the child and any helper started with it. It is gathered before the release, because
  // afterwards there should be nothing left to list.
  std::set<pid_t> started;
  for (pid_t pid : children_of_this_process())
    if (!before.contains(pid)) started.insert(pid);
  expect_job_cgroup(child->pid(), *grandchild, ::getpid());

  *child = JobChild();
  EXPECT_TRUE(soon_gone(*grandchild));
  // The child and whatever else was started for it end, and are reaped, not left as zombies of ours.
  for (pid_t pid : started) EXPECT_TRUE(soon_gone(pid)) << pid;
  expect_job_cgroup_removed();
}

// A program that made cgroups below its job's own and left them empty: the
// keeper removes them, deepest first, then the job's, and ends.
TEST(ChildProcessLauncher, AKeeperRemovesTheChildCgroupsLeftAndEnds) {
  const auto mount = cgroup_mount_if_creatable();
  if (!mount) GTEST_SKIP() << "no cgroup can be created beneath this process's own here";
  TempDir dir;
  KillLeftovers leftovers;
  const auto before = children_of_this_process();
  auto child = spawn_in_job(test_child_program(), {"cgroup-child", (dir / "made").string()}, true);
  ASSERT_TRUE(child) << child.error().message();
  leftovers.add(child->pid());
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "made"); }));
  ASSERT_EQ(read_file(dir / "made"), "made");
  // Found while the child lives, as its cgroup can no longer be looked up after the release.
  const fs::path job = *mount / fs::path(cgroup_of(child->pid())).relative_path();
  // A cgroup that still has cgroups below it cannot be removed, so deeper has to go before left,
  // and left before the job's own.
  ASSERT_TRUE(fs::is_directory(job / "left" / "deeper"));
  std::set<pid_t> started;
  for (pid_t pid : children_of_this_process())
    if (!before.contains(pid)) started.insert(pid);

  *child = JobChild();
  for (pid_t pid : started) EXPECT_TRUE(soon_gone(pid)) << pid << ": the keeper or the child stayed";
  // Checked without waiting: the cgroup is removed before the keeper ends, and the loop above has
  // already seen everything started for the job end.
  EXPECT_FALSE(fs::exists(job)) << job << " was left behind";
}

class JobOfAKilledServer : public JobFamily {};

TEST_P(JobOfAKilledServer, NothingOutlivesIt) {
  // A stand-in server starts the child from a thread that ends at once,
  // reports the child's pid and is then killed with SIGKILL.
  int out[2];
  // O_CLOEXEC keeps both pipe ends from staying open in the server under their own numbers. The
  // copy made on descriptor 1 lacks the flag and survives the exec.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string program = test_child_program().string();
  std::vector<std::string> args{program, GetParam().cgroups_hidden ? "launch-without-cgroups" : "launch", program};
  for (auto& argument : family_arguments()) args.push_back(argument);
  // These pointers lead into the strings of args, so args must be complete by now. Adding to it
  // later could move the strings and leave the pointers dangling.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t server = 0;
  ASSERT_EQ(::posix_spawn(&server, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  leftovers_.add(server);

  // This process has closed its copy of the write end, so a server that ends without a word gives
  // end of file and an empty line instead of an endless wait.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  if (line == "unavailable") GTEST_SKIP() << "no mount namespace here to hide the cgroup mounts in";
  ASSERT_FALSE(line.empty()) << "the stand-in server did not start its child";
  const pid_t child = std::stoi(line);
  leftovers_.add(child);
  const auto grandchild = this->grandchild();
  ASSERT_TRUE(grandchild);
  leftovers_.add(*grandchild);
  // On Linux a parent-death signal fires when the creating thread ends, not only when the whole
  // process does. A child tied to its starter that way would already be dead here.
  EXPECT_TRUE(process_running(child)) << "the child died with the thread that started it";
  ASSERT_TRUE(process_running(*grandchild));
  // Everything the server started itself (the child, and what watches it).
  const std::set<pid_t> started = children_of(server);
  // The list was read while the server was alive. Once it is killed, its children pass to another
  // parent and can no longer be found through it.
  for (pid_t pid : started) leftovers_.add(pid);
  expect_job_cgroup(child, *grandchild, server);

  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  // SIGKILL leaves the server no chance to clean up, so the job's end has to come from outside it.
  // Unreaped children of the dead server count as gone, since this process is not their parent.
  EXPECT_TRUE(soon_gone(*grandchild));
  for (pid_t pid : started) EXPECT_TRUE(soon_gone(pid)) << pid;
  expect_job_cgroup_removed();
}

const auto family_name = [](const auto& info) { return info.param.name; };

INSTANTIATE_TEST_SUITE_P(Cases, JobRelease,
                         ::testing::Values(FamilyCase{"grandchild_in_the_group"},
                                           FamilyCase{"grandchild_in_a_session_of_its_own", true}),
                         family_name);

INSTANTIATE_TEST_SUITE_P(Cases, JobOfAKilledServer,
                         ::testing::Values(FamilyCase{"grandchild_in_the_group"},
                                           FamilyCase{"grandchild_in_a_session_of_its_own", true},
                                           FamilyCase{"grandchild_in_the_group_where_no_cgroup_can_be_made", false,
                                                      true}),
                         family_name);

TEST(ChildProcessLauncher, AStopSignalToEveryProcessOfTheServiceLeavesTheJobToItsOwner) {
  // The service manager's stop signal reaches the helpers of the job too; only
  // the server's death may end the job.
  const auto before = children_of_this_process();
  auto child = spawn_in_job("/usr/bin/sleep", {"300"}, true);
  ASSERT_TRUE(child) << child.error().message();
  // Whatever the start added besides the child itself counts as a helper. If it added nothing
  // else, the loops over this set check nothing.
  std::set<pid_t> helpers;
  for (pid_t pid : children_of_this_process())
    if (!before.contains(pid) && pid != child->pid()) helpers.insert(pid);
  for (pid_t pid : helpers) ::kill(pid, SIGTERM);
  // Gives the signals time to take effect; checked at once, a helper about to die could still pass
  // as running.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(process_running(child->pid()));
  for (pid_t pid : helpers) EXPECT_TRUE(process_running(pid)) << pid;
}

}  // namespace
}  // namespace tavrin::platform
