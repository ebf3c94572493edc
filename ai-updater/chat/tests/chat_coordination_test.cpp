#include "ai-updater/chat/chat_coordination.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <fstream>
#include <thread>

#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::updater {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The chat stand-in started as the installed tavrin-ai-chat. With `over`,
// its copy in `folder` runs as `over` in a mount namespace of its own where
// it is mounted there: a container's chat program at the installed path.
class ChatProgram {
 public:
  ChatProgram(const fs::path& folder, const std::vector<std::string>& arguments, const fs::path& over = {}) {
    const fs::path copy = folder / "tavrin-ai-chat";
    fs::copy_file(TAVRIN_CHAT_STANDIN, copy, fs::copy_options::overwrite_existing);
    const fs::path image = over.empty() ? copy : over;
    int ends[2];
    if (::pipe(ends) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!over.empty() && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            ::mount(copy.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0))
        ::_exit(126);
      ::dup2(ends[1], 1);
      std::vector<char*> argv{const_cast<char*>(image.c_str())};
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(image.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(ends[1]);
    char line[6] = {};
    ready_ = ::read(ends[0], line, sizeof line) == 6 && std::string(line, 6) == "ready\n";
    ::close(ends[0]);
  }
  ~ChatProgram() {
    ::kill(pid_, SIGKILL);
    exit_status();
  }
  bool ready() const { return ready_; }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // Its exit status once it has ended by itself, or -1 after a kill.
  int exit_status() {
    if (reaped_) return status_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
  int status_ = -1;
};

class ChatCoordination : public ::testing::Test {
 protected:
  ChatCoordination() { fs::create_directories(folder); }
  testing::StorageFixture storage;
  fs::path folder = storage.base() / "Tavrin AI Server";
  CoordinationWait quick{3000ms, 50ms};
};

TEST_F(ChatCoordination, WithoutChatTakenAtOnceAndExclusive) {
  auto locks = take_chat_coordination(folder, quick);
  ASSERT_TRUE(locks.has_value()) << locks.error();
  for (const char* name : {"chat-entry.lock", "chat-running.lock", "chat-refused.lock"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / name)) << name;
    EXPECT_EQ(fs::file_size(folder / name), 0u) << name;
  }
  EXPECT_EQ(take_chat_coordination(folder, quick).error(), "UPDATE_CHAT_COORDINATION_BUSY");
  // A chat program starting now is kept out.
  ChatProgram late(folder, {"close"});
  EXPECT_FALSE(late.ready());
  EXPECT_EQ(late.exit_status(), 2);
}

TEST_F(ChatCoordination, UnsafeLockFilesLockNothing) {
  fs::create_symlink(storage.base() / "elsewhere", folder / "chat-running.lock");
  EXPECT_EQ(take_chat_coordination(folder, quick).error(), "UPDATE_INSTALLATION_UNSAFE");
  fs::remove(folder / "chat-running.lock");
  fs::create_directory(folder / "chat-running.lock");
  EXPECT_EQ(take_chat_coordination(folder, quick).error(), "UPDATE_INSTALLATION_UNSAFE");
  fs::remove(folder / "chat-running.lock");
  EXPECT_TRUE(take_chat_coordination(folder, quick).has_value());
  fs::create_directory_symlink(folder, storage.base() / "linked");
  EXPECT_EQ(take_chat_coordination(storage.base() / "linked", quick).error(), "UPDATE_INSTALLATION_UNSAFE");
}

TEST_F(ChatCoordination, WhatTheChatProgramAnswers) {
  struct Case {
    std::vector<std::string> chat;
    CoordinationWait wait;
    std::string expected;  // empty: taken
  };
  const std::vector<Case> cases{
      {{"close"}, quick, ""},
      {{"refuse"}, quick, "UPDATE_CHAT_REFUSED"},
      {{"never"}, {1200ms, 50ms}, "UPDATE_CHAT_CLOSE_TIMEOUT"},
      {{"slow", "1000"}, {3000ms, 50ms}, ""},
      // Once it has let go of its locks it takes no part, however long it lingers.
      {{"slow", "60000"}, {1500ms, 50ms}, ""},
  };
  // Lays out the lock files, so that the chat program runs coordinated.
  ASSERT_TRUE(take_chat_coordination(folder, quick).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chat.front());
    ChatProgram chat(folder, c.chat);
    ASSERT_TRUE(chat.ready());
    auto locks = take_chat_coordination(folder, c.wait);
    EXPECT_EQ(locks ? "" : locks.error(), c.expected);
  }
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A shell command holding a lock on `file` until the value ends, in a
// process group of its own; held once the kernel says another holds it.
class LockHolder {
 public:
  LockHolder(const std::string& command, const fs::path& file) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // the shell, runuser, flock and what they run end together
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto fd = platform::open_lock_file(file);
    for (int i = 0; i < 1000 && fd && !platform::held_by_another(*fd).value_or(false); ++i) std::this_thread::sleep_for(10ms);
    held_ = fd && platform::held_by_another(*fd).value_or(false);
  }
  // `flock` as `account`, run as `program` (a copy of it) when given.
  LockHolder(const std::string& account, const fs::path& file, const char* mode, const fs::path& program = {})
      : LockHolder(flock_command(account, file, mode, program), file) {}
  ~LockHolder() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  static std::string flock_command(const std::string& account, const fs::path& file, const char* mode,
                                   const fs::path& program) {
    if (!program.empty()) fs::copy_file("/usr/bin/flock", program, fs::copy_options::overwrite_existing);
    return "exec /usr/sbin/runuser -u " + account + " -- " + quoted(program.empty() ? "/usr/bin/flock" : program.string()) +
           " " + mode + " " + quoted(file.string()) + " /bin/sleep 600";
  }
  pid_t pid_ = -1;
  bool held_ = false;
};

// Another account's program holding any of the chat's locks holds no update
// back, also one named tavrin-ai-chat whose file, in a folder of its own, is
// removed; nor does root's flock on the entry. Another updater, on the
// updaters' own lock, does, and the log names it.
TEST_F(ChatCoordination, OnlyTheChatProgramOrAnotherUpdaterHoldsItBack) {
  ASSERT_TRUE(take_chat_coordination(folder, quick).has_value());
  const fs::path own = storage.base() / "own";
  fs::create_directory(own);
  for (const fs::path& open : {storage.base(), folder, own}) fs::permissions(open, static_cast<fs::perms>(0755));
  fs::copy_file(TAVRIN_CHAT_STANDIN, folder / "tavrin-ai-chat");
  struct Case {
    std::string account;
    fs::path program;
    std::string file;
    const char* mode;
  };
  std::vector<Case> cases{{"root", {}, "chat-entry.lock", "-x"}};
  for (const fs::path& program : {fs::path(), own / "tavrin-ai-chat"})
    for (const auto& [file, mode] : std::vector<std::pair<std::string, const char*>>{
             {"chat-entry.lock", "-x"}, {"chat-entry.lock", "-s"}, {"chat-running.lock", "-x"},
             {"chat-running.lock", "-s"}, {"chat-refused.lock", "-s"}})
      cases.push_back({"nobody", program, file, mode});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account + " " + c.program.string() + " " + c.file + " " + c.mode);
    const LockHolder stranger(c.account, folder / c.file, c.mode, c.program);
    ASSERT_TRUE(stranger.held());
    if (!c.program.empty()) fs::remove(c.program);
    ::testing::internal::CaptureStderr();
    auto locks = take_chat_coordination(folder, quick);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(locks.has_value()) << locks.error() << "\n" << said;
    EXPECT_EQ(said, "No chat program runs: the chat coordination is held.\n");
    // A chat program starting now is kept out.
    ChatProgram late(folder, {"close"});
    EXPECT_FALSE(late.ready());
  }
  const LockHolder updater("root", folder / "chat-updater.lock", "-s");
  ASSERT_TRUE(updater.held());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(take_chat_coordination(folder, quick).error(), "UPDATE_CHAT_COORDINATION_BUSY");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.starts_with("Another updater holds the chat coordination: /usr/bin/flock (pid ")) << said;
  EXPECT_TRUE(said.ends_with(", account root) (UPDATE_CHAT_COORDINATION_BUSY).\n")) << said;
}

// The chat program is the installed file: one at the installed path in
// another mount namespace holds nothing back; the installed one, its file
// replaced by an upgrade, still does, and the log says what the update waits
// for when it begins and while it lasts.
TEST_F(ChatCoordination, TheChatProgramIsTheInstalledFile) {
  ASSERT_TRUE(take_chat_coordination(folder, quick).has_value());
  const fs::path installed = folder / "tavrin-ai-chat";
  fs::copy_file(TAVRIN_CHAT_STANDIN, installed);
  fs::create_directory(storage.base() / "container");
  {
    ChatProgram contained(storage.base() / "container", {"never"}, installed);
    ASSERT_TRUE(contained.ready());
    ASSERT_EQ(platform::process_image(contained.pid()), installed.string());
    auto locks = take_chat_coordination(folder, quick);
    EXPECT_TRUE(locks.has_value()) << locks.error();
  }

  ChatProgram chat(folder, {"never"});
  ASSERT_TRUE(chat.ready());
  // Another account's program holding the running lock beside it is not named.
  for (const fs::path& open : {storage.base(), folder}) fs::permissions(open, static_cast<fs::perms>(0755));
  const LockHolder stranger("nobody", folder / "chat-running.lock", "-s");
  ASSERT_TRUE(stranger.held());
  fs::copy_file(TAVRIN_CHAT_STANDIN, folder / ".upgraded");
  fs::rename(folder / ".upgraded", installed);
  const std::string seen = installed.string() + " (deleted) (pid " + std::to_string(chat.pid()) + ", account root)";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(take_chat_coordination(folder, {1200ms, 50ms, 200ms}).error(), "UPDATE_CHAT_CLOSE_TIMEOUT");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(said.starts_with("The update waits for the chat program to close: " + seen + ", until ")) << said;
  EXPECT_NE(said.find("\nThe update still waits for the chat program to close: " + seen + ", until "),
            std::string::npos)
      << said;
  EXPECT_TRUE(said.ends_with("The chat program did not close within 1200 ms: " + seen +
                             " (UPDATE_CHAT_CLOSE_TIMEOUT).\n"))
      << said;

  // An updater in a sandbox of its own, as its service runs: the chat program
  // runs in the system's mount namespace, that of PID 1.
  ASSERT_EQ(fs::read_symlink("/proc/self/ns/mnt"), fs::read_symlink("/proc/1/ns/mnt"));
  const pid_t sandboxed = ::fork();
  if (sandboxed == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(2);
    const auto locks = take_chat_coordination(folder, {300ms, 50ms});
    ::_exit(!locks && locks.error() == "UPDATE_CHAT_CLOSE_TIMEOUT" ? 0 : 1);
  }
  int status = -1;
  ::waitpid(sandboxed, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The updater with `arguments`, its standard output on a pipe.
struct UpdaterRun {
  pid_t pid;
  int output;
};
UpdaterRun start_updater(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {},
                         const char* program = TAVRIN_UPDATER_BINARY) {
  int ends[2];
  if (::pipe(ends) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& entry : extra) ::putenv(const_cast<char*>(entry.c_str()));
    ::dup2(ends[1], 1);
    ::close(ends[0]);
    ::close(ends[1]);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  return {pid, ends[0]};
}

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  ssize_t count = 0;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
  ::close(fd);
  return text;
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The installed chat program of another account stopped before its first
// instruction (under ptrace, its exec done, nothing of it run): it never
// asked for the chat's lock, so it holds nothing back, and the coordination
// is taken at once.
TEST_F(ChatCoordination, AnInstalledChatProgramThatNeverAskedHoldsNothingBack) {
  ASSERT_TRUE(take_chat_coordination(folder, quick).has_value());
  const fs::path installed = folder / "tavrin-ai-chat";
  fs::copy_file(TAVRIN_CHAT_STANDIN, installed);
  for (const fs::path& open : {storage.base(), folder}) fs::permissions(open, static_cast<fs::perms>(0755));
  const pid_t stopped = ::fork();
  if (stopped == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    ::execl(installed.c_str(), installed.c_str(), "never", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(stopped, &status, 0), stopped);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  ASSERT_EQ(platform::process_image(static_cast<std::uint32_t>(stopped)), installed.string());
  ASSERT_EQ(platform::process_user(static_cast<std::uint32_t>(stopped)), 65534u);
  const auto began = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  auto locks = take_chat_coordination(folder, {3000ms, 50ms});
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(locks.has_value()) << (locks ? "" : locks.error()) << said;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1000ms) << said;
  EXPECT_EQ(said, "No chat program runs: the chat coordination is held.\n");
  ::kill(stopped, SIGKILL);
  ::waitpid(stopped, nullptr, 0);
}

TEST_F(ChatCoordination, GuardHoldsTheFolderForTheInstallersLife) {
  const pid_t installer = ::fork();
  if (installer == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto start = platform::process_start_time(static_cast<std::uint32_t>(installer));
  ASSERT_TRUE(start.has_value());
  const std::string pid_text = std::to_string(installer);
  {
    // Another start time: someone else's process under a recycled id.
    const UpdaterRun wrong = start_updater({"--chat-guard-child", folder.string(), pid_text, std::to_string(*start + 5)});
    EXPECT_EQ(read_all(wrong.output), "");
    EXPECT_EQ(wait_exit(wrong.pid), 1);
  }
  const UpdaterRun guard = start_updater({"--chat-guard-child", folder.string(), pid_text, std::to_string(*start)});
  char line[6] = {};
  ASSERT_EQ(::read(guard.output, line, sizeof line), 6);
  EXPECT_EQ(std::string(line, 6), "ready\n");
  EXPECT_EQ(take_chat_coordination(folder, quick).error(), "UPDATE_CHAT_COORDINATION_BUSY");
  ::kill(installer, SIGKILL);
  ::waitpid(installer, nullptr, 0);
  EXPECT_EQ(read_all(guard.output), "");
  EXPECT_EQ(wait_exit(guard.pid), 0);
  EXPECT_TRUE(take_chat_coordination(folder, quick).has_value());
}

TEST_F(ChatCoordination, PrepareStartsTheGuardOnlyBelowTheProgramFolder) {
  const pid_t installer = ::fork();
  if (installer == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string pid_text = std::to_string(installer);
  const std::string base = "TAVRIN_TEST_PROGRAM_FOLDER=" + storage.base().string();
  struct Case {
    std::string folder;
    std::string pid;
    int exit;
  };
  fs::create_directory_symlink(storage.base() / "..", folder / "outside");
  for (const Case& c : std::vector<Case>{{storage.base().string(), pid_text, 1},
                                         {(folder / "outside").string(), pid_text, 1},
                                         {folder.string(), "4294967295", 1},
                                         {folder.string(), "+" + pid_text, 0}}) {
    SCOPED_TRACE(c.folder + " " + c.pid);
    // The test build: the shipped one knows only /opt.
    const UpdaterRun prepare = start_updater({"--prepare-chat-update", c.folder, c.pid}, {base}, TAVRIN_TEST_UPDATER);
    EXPECT_EQ(read_all(prepare.output), "");
    EXPECT_EQ(wait_exit(prepare.pid), c.exit);
  }
  // The guard left behind holds the folder until the installer ends.
  EXPECT_EQ(take_chat_coordination(folder, quick).error(), "UPDATE_CHAT_COORDINATION_BUSY");
  ::kill(installer, SIGKILL);
  ::waitpid(installer, nullptr, 0);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  auto taken = take_chat_coordination(folder, quick);
  while (!taken && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(50ms);
    taken = take_chat_coordination(folder, quick);
  }
  EXPECT_TRUE(taken.has_value());
}

// An installer for `--prepare-chat-update` to outlive: the guard holds the
// coordination until it ends.
class Installer {
 public:
  Installer() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Installer() { end(); }
  std::string pid() const { return std::to_string(pid_); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// `--prepare-chat-update` of the built updater, as a package's script runs
// it; once it has answered, the installer ends and the guard lets go.
testing::ProgramResult prepare_for(const fs::path& folder, const fs::path& program_folder) {
  Installer installer;
  const auto prepared = testing::run_program_for_test(
      TAVRIN_TEST_UPDATER, {"--prepare-chat-update", folder.string(), installer.pid()},
      {"TAVRIN_TEST_PROGRAM_FOLDER=" + program_folder.string(), "TAVRIN_TEST_CHAT_WAIT_MS=3000"});
  installer.end();
  // The guard sees the installer gone at its next poll, and lets go of the updaters' lock.
  const auto updaters = platform::open_lock_file(folder / platform::chat_updater_lock_name);
  for (int i = 0; i < 400 && updaters && platform::held_by_another(*updaters).value_or(false); ++i)
    std::this_thread::sleep_for(50ms);
  return prepared;
}

// The shell's idiom of holding a lock, as another account, in a PID
// namespace of its own and in this one, on each of the chat's files, by
// `sleep` or by a removed copy named tavrin-ai-chat: the guard takes the
// coordination at once and says that no chat program runs.
TEST_F(ChatCoordination, TheShellsLockOfAnotherAccountHoldsNothingBack) {
  ASSERT_TRUE(take_chat_coordination(folder, quick).has_value());
  fs::copy_file(TAVRIN_CHAT_STANDIN, folder / "tavrin-ai-chat");
  const fs::path own = storage.base() / "own";
  fs::create_directory(own);
  for (const fs::path& open : {storage.base(), folder, own}) fs::permissions(open, static_cast<fs::perms>(0755));
  for (const char* name : {"chat-entry.lock", "chat-running.lock", "chat-refused.lock"})
    for (const bool own_namespace : {true, false})
      for (const bool removed_copy : {false, true}) {
        const std::string file = (folder / name).string();
        SCOPED_TRACE(std::string(name) + (own_namespace ? " in a PID namespace of its own" : " in this one") +
                     (removed_copy ? ", a removed copy named tavrin-ai-chat" : ", sleep"));
        const fs::path copy = own / "tavrin-ai-chat";
        if (removed_copy) fs::copy_file("/bin/sleep", copy, fs::copy_options::overwrite_existing);
        const std::string idiom = "exec 9<" + quoted(file) + "; flock -x 9; exec " +
                                  (removed_copy ? quoted(copy.string()) : std::string("sleep")) + " 600";
        const LockHolder stranger(std::string(own_namespace ? "exec unshare --pid --fork --mount-proc " : "exec ") +
                                      "runuser -u nobody -- sh -c " + quoted(idiom),
                                  file);
        ASSERT_TRUE(stranger.held());
        if (removed_copy) fs::remove(copy);
        const auto prepared = prepare_for(folder, storage.base());
        EXPECT_EQ(prepared.status, 0) << prepared.err;
        EXPECT_EQ(prepared.err, "No chat program runs: the chat coordination is held.\n");
      }
}

// A program named tavrin-ai-chat on another account's FUSE mount without
// allow_other, whose program file root cannot read: not the chat program,
// whatever lock it holds. This machine's /dev/fuse is root's alone; in this
// process's mount namespace a node open to every account stands in its
// place, as Debian's udev makes it.
TEST_F(ChatCoordination, AChatNamedProgramRootCannotReadHoldsNothingBack) {
  ASSERT_TRUE(take_chat_coordination(folder, quick).has_value());
  fs::copy_file(TAVRIN_CHAT_STANDIN, folder / "tavrin-ai-chat");
  const fs::path source = storage.base() / "source";
  const fs::path mounted = storage.base() / "mounted";
  for (const fs::path& made : {source, mounted}) fs::create_directory(made);
  fs::copy_file("/bin/sleep", source / "tavrin-ai-chat");
  for (const fs::path& open : {storage.base(), folder}) fs::permissions(open, static_cast<fs::perms>(0755));
  const fs::path node = storage.base() / "fuse";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 229)), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
  ASSERT_EQ(::mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  for (const fs::path& given : {source, source / "tavrin-ai-chat", mounted}) ASSERT_EQ(::chown(given.c_str(), 65534, 65534), 0);
  const auto mount = testing::run_program_for_test(
      "/usr/sbin/runuser", {"-u", "nobody", "--", "bindfs", "--no-allow-other", source.string(), mounted.string()});
  ASSERT_EQ(mount.status, 0) << mount.err;
  const fs::path program = mounted / "tavrin-ai-chat";
  {
    // One without a lock (the processes' wait) and one on each file.
    std::vector<std::unique_ptr<LockHolder>> strangers;
    for (const char* name : {"chat-entry.lock", "chat-running.lock", "chat-refused.lock"}) {
      const std::string file = (folder / name).string();
      strangers.push_back(std::make_unique<LockHolder>(
          "exec runuser -u nobody -- sh -c " +
              quoted("exec 9<" + quoted(file) + "; flock -s 9; exec " + quoted(program.string()) + " 600"),
          file));
      ASSERT_TRUE(strangers.back()->held()) << name;
    }
    std::size_t unreadable = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      struct stat image {};
      std::error_code error;
      if (fs::read_symlink(entry.path() / "exe", error) == program &&
          ::stat((entry.path() / "exe").c_str(), &image) != 0 && errno == EACCES)
        ++unreadable;
    }
    ASSERT_EQ(unreadable, 3u) << "root reads the program file";
    const auto prepared = prepare_for(folder, storage.base());
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    EXPECT_EQ(prepared.err, "No chat program runs: the chat coordination is held.\n");
  }
  EXPECT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(::umount2("/dev/fuse", MNT_DETACH), 0);
}

// A program of another account run from root's FUSE mount with
// allow_other (bindfs here) that stops answering, one holding the chat's
// running lock and one holding nothing: the look at the lock's holders asks
// that file system nothing, so the coordination is taken within its limit,
// and once it is let go a chat program of a third account starts.
TEST_F(ChatCoordination, AProgramOnAFileSystemThatStopsAnsweringHoldsNothingBack) {
  ASSERT_TRUE(take_chat_coordination(folder, quick).has_value());
  fs::copy_file(TAVRIN_CHAT_STANDIN, folder / "tavrin-ai-chat");
  const fs::path source = storage.base() / "fuse-source";
  const fs::path mounted = storage.base() / "fuse-mounted";
  for (const fs::path& made : {source, mounted}) fs::create_directory(made);
  fs::copy_file("/bin/sleep", source / "tavrin-ai-chat");
  for (const fs::path& open : {storage.base(), folder, source, mounted})
    fs::permissions(open, static_cast<fs::perms>(0755));
  // In the foreground, so that it is this test's own process to stop.
  const pid_t bindfs = ::fork();
  if (bindfs == 0) {
    ::execl("/usr/bin/bindfs", "bindfs", "-f", "-o", "allow_other", source.c_str(), mounted.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto mounted_now = [&] {
    return testing::slurp("/proc/self/mountinfo").find(" " + mounted.string() + " ") != std::string::npos;
  };
  ASSERT_TRUE(platform::testing::eventually(mounted_now));
  const fs::path program = mounted / "tavrin-ai-chat";
  const std::string running = (folder / "chat-running.lock").string();
  std::vector<std::unique_ptr<LockHolder>> strangers;
  strangers.push_back(std::make_unique<LockHolder>(
      "exec runuser -u nobody -- sh -c " + quoted("exec 9<" + quoted(running) + "; flock -s 9; exec " +
                                                   quoted(program.string()) + " 600"),
      running));
  ASSERT_TRUE(strangers.back()->held());
  const pid_t idle = ::fork();
  if (idle == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execl(program.c_str(), "tavrin-ai-chat", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(platform::testing::eventually(
      [&] { return platform::process_image(static_cast<std::uint32_t>(idle)) == program.string(); }));
  ::kill(bindfs, SIGSTOP);

  // In a child, so that a look that waits on the mount cannot hold this test.
  const auto began = std::chrono::steady_clock::now();
  const pid_t updater = ::fork();
  if (updater == 0) ::_exit(take_chat_coordination(folder, {3000ms, 50ms}).has_value() ? 0 : 1);
  int status = -1;
  while (::waitpid(updater, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() - began < 20s)
    std::this_thread::sleep_for(20ms);
  const auto took = std::chrono::steady_clock::now() - began;
  if (took >= 20s) {
    ::kill(updater, SIGKILL);
    ::waitpid(updater, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(took, 3000ms) << "within the limit, and without waiting it out";

  // A third account's chat program starts while the mount is still silent.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t third = ::fork();
  if (third == 0) {
    ::dup2(ready[1], 1);
    if (::setgid(65533) != 0 || ::setuid(65533) != 0) ::_exit(126);
    ::execl((folder / "tavrin-ai-chat").c_str(), "tavrin-ai-chat", "close", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char line[6] = {};
  EXPECT_EQ(::read(ready[0], line, sizeof line), 6);
  EXPECT_EQ(std::string(line, 6), "ready\n");
  ::close(ready[0]);
  ::kill(third, SIGKILL);
  ::waitpid(third, nullptr, 0);

  strangers.clear();
  ::kill(idle, SIGKILL);
  ::waitpid(idle, nullptr, 0);
  ::kill(bindfs, SIGCONT);
  EXPECT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0);
  ::kill(bindfs, SIGTERM);
  ::waitpid(bindfs, nullptr, 0);
}

// A package's script runs the guard through `--prepare-chat-update`: the
// wait's lines reach its error output as the wait goes, and the journal
// (where one runs) gets the same entries as the updater's own route, filed
// under the updater's unit; the guard's code is the command's, said once.
TEST_F(ChatCoordination, PrepareTellsTheWaitAsItGoesAndTheJournalToo) {
  ASSERT_TRUE(take_chat_coordination(folder, quick).has_value());
  const fs::path record = testing::make_temporary_folder("prepare-record");
  const auto world = testing::run_in_journal_world(false, [&] {
    ChatProgram chat(folder, {"never"});
    Installer installer;
    int errors[2];
    if (!chat.ready() || ::pipe(errors) != 0) return;
    const pid_t prepare = ::fork();
    if (prepare == 0) {
      ::dup2(errors[1], 2);
      ::close(errors[0]);
      ::close(errors[1]);
      ::setenv("TAVRIN_TEST_PROGRAM_FOLDER", storage.base().c_str(), 1);
      ::setenv("TAVRIN_TEST_CHAT_WAIT_MS", "3000", 1);
      ::execl(TAVRIN_TEST_UPDATER, TAVRIN_TEST_UPDATER, "--prepare-chat-update", folder.c_str(), installer.pid().c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(errors[1]);
    std::string said;
    bool running_when_told = false;
    char buffer[512];
    for (ssize_t count; (count = ::read(errors[0], buffer, sizeof buffer)) > 0;) {
      said.append(buffer, static_cast<std::size_t>(count));
      if (said.find('\n') != std::string::npos && !running_when_told)
        running_when_told = ::waitpid(prepare, nullptr, WNOHANG) == 0;
    }
    std::ofstream(record / "said") << said;
    std::ofstream(record / "told") << (running_when_told ? "while it waited" : "at its end");
    std::ofstream(record / "exit") << wait_exit(prepare);
  });
  ASSERT_TRUE(world.made);
  const std::string said = testing::slurp(record / "said");
  EXPECT_EQ(testing::slurp(record / "told"), "while it waited") << said;
  EXPECT_EQ(testing::slurp(record / "exit"), "1");
  const std::string chat = (folder / "tavrin-ai-chat").string();
  EXPECT_TRUE(said.starts_with("The update waits for the chat program to close: " + chat + " (pid ")) << said;
  EXPECT_TRUE(said.ends_with(", account root) (UPDATE_CHAT_CLOSE_TIMEOUT).\nUPDATE_CHAT_CLOSE_TIMEOUT\n")) << said;
  std::vector<std::string> messages;
  for (const std::string& entry : world.entries) {
    EXPECT_NE(entry.find("\nSYSLOG_IDENTIFIER=tavrin-ai-updater\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nOBJECT_SYSTEMD_UNIT=TavrinAIServerUpdater.service"), std::string::npos) << entry;
    messages.push_back(entry.substr(0, entry.find('\n')));
  }
  ASSERT_EQ(messages.size(), 3u) << said;
  EXPECT_TRUE(messages[0].starts_with("MESSAGE=The update waits for the chat program to close: " + chat)) << messages[0];
  EXPECT_TRUE(messages[1].starts_with("MESSAGE=The chat program did not close within 3 s: " + chat)) << messages[1];
  EXPECT_EQ(messages[2], "MESSAGE=UPDATE_CHAT_CLOSE_TIMEOUT");
  fs::remove_all(record);
}

}  // namespace
}  // namespace tavrin::updater
