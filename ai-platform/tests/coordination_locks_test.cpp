#include "ai-platform/coordination_locks.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "ai-platform/tests/helpers.hpp"
#include "test-support/unprivileged.hpp"

namespace tavrin::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempFolder;

// How a chat program locks a file: a record lock (this release) or a flock
// (the release before).
enum class HeldAs { record, flock };

class ChatLockFiles : public ::testing::Test {
 protected:
  ChatLockFiles() {
    for (auto name : {chat_entry_lock_name, chat_running_lock_name, chat_refused_lock_name}) {
      testing::write_plain(folder / name, "");
    }
  }

  // What a chat program holds: its own descriptions of the three files.
  UniqueFd chat_holds(std::string_view name, HeldAs kind = HeldAs::record, LockMode mode = LockMode::shared) {
    auto fd = open_lock_file(folder / name);
    EXPECT_TRUE(fd.has_value());
    const auto taken = kind == HeldAs::record ? try_record_lock(*fd, mode) : try_lock(*fd, mode);
    EXPECT_EQ(taken.value(), LockAttempt::acquired);
    return std::move(*fd);
  }

  // A child process that holds a read lock on `name` until it is killed.
  pid_t child_holding(std::string_view name, HeldAs kind = HeldAs::record) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t chat = testing::start_child([&] {
      auto fd = open_lock_file(folder / name);
      if (!fd) return 1;
      const auto taken = kind == HeldAs::record ? try_record_lock(*fd, LockMode::shared) : try_lock(*fd, LockMode::shared);
      if (taken != LockAttempt::acquired) return 1;
      (void)!::write(ready[1], "r", 1);
      ::pause();
      return 0;
    });
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return chat;
  }

  bool entry_held_by_update() {
    auto fd = open_lock_file(folder / chat_entry_lock_name);
    return fd && record_lock_met(*fd, LockMode::shared).value_or(false);
  }

  TempFolder folder;
};

TEST_F(ChatLockFiles, ContentionIsAResultNotAnError) {
  const UniqueFd held = chat_holds(chat_running_lock_name, HeldAs::flock, LockMode::exclusive);
  auto other = open_lock_file(folder / chat_running_lock_name);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(try_lock(*other, LockMode::shared).value(), LockAttempt::contended);
  EXPECT_EQ(try_lock(*other, LockMode::exclusive).value(), LockAttempt::contended);
  EXPECT_FALSE(try_lock(UniqueFd(), LockMode::shared).has_value());
  EXPECT_FALSE(try_record_lock(UniqueFd(), LockMode::shared).has_value());
}

TEST_F(ChatLockFiles, OpensOnlyExistingPlainFilesReadOnly) {
  fs::create_symlink(folder / chat_entry_lock_name, folder / "link.lock");
  fs::create_directory(folder / "folder.lock");
  ASSERT_EQ(::mkfifo((folder / "fifo.lock").c_str(), 0600), 0);
  EXPECT_EQ(open_lock_file(folder / "link.lock").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(open_lock_file(folder / "folder.lock").error(), std::errc::invalid_argument);
  EXPECT_EQ(open_lock_file(folder / "fifo.lock").error(), std::errc::invalid_argument);
  EXPECT_EQ(open_lock_file(folder / "missing.lock").error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(folder / "missing.lock"));

  auto fd = open_lock_file(folder / chat_entry_lock_name);
  ASSERT_TRUE(fd.has_value());
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

// Record locks as both sides rely on them: a write lock needs the file open
// for writing; read locks never exclude each other, nor does any flock.
TEST_F(ChatLockFiles, OnlyAWriterTakesAWriteRecordLock) {
  auto reader = open_lock_file(folder / chat_running_lock_name).value();
  EXPECT_FALSE(try_record_lock(reader, LockMode::exclusive).has_value()) << "a read-only file takes no write lock";
  const UniqueFd flocked = chat_holds(chat_running_lock_name, HeldAs::flock, LockMode::exclusive);
  const UniqueFd first = chat_holds(chat_running_lock_name);
  const UniqueFd second = chat_holds(chat_running_lock_name);
  EXPECT_TRUE(record_lock_met(reader, LockMode::exclusive).value());
  EXPECT_FALSE(record_lock_met(reader, LockMode::shared).value());
  UniqueFd writer(::open((folder / chat_running_lock_name).c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_EQ(try_record_lock(writer, LockMode::exclusive).value(), LockAttempt::contended);
}

// Each update puts a new entry lock in place, locked both ways before it
// takes the name: no lock on the old file, of any kind, holds it back.
TEST_F(ChatLockFiles, AnUpdatePutsANewEntryLockedBothWays) {
  const UniqueFd stranger_flock = chat_holds(chat_entry_lock_name, HeldAs::flock, LockMode::exclusive);
  const UniqueFd stranger_record = chat_holds(chat_entry_lock_name);
  EXPECT_FALSE(entry_held_by_update());
  {
    auto locks = open_chat_lock_files(folder.path()).value();
    struct stat held {};
    struct stat named {};
    ASSERT_EQ(::fstat(locks.entry.get(), &held), 0);
    ASSERT_EQ(::stat((folder / chat_entry_lock_name).c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(named.st_mode & 07777, 0644u);
    EXPECT_EQ(named.st_size, 0);
    EXPECT_TRUE(entry_held_by_update());
    // A chat program of the release before fails its start-up flock.
    auto starting = open_lock_file(folder / chat_entry_lock_name).value();
    EXPECT_EQ(try_lock(starting, LockMode::shared).value(), LockAttempt::contended);
    // A second one replaces it again: updaters exclude each other elsewhere.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 3u) << "no temporary file stays";
  }
  EXPECT_FALSE(entry_held_by_update());
}

TEST_F(ChatLockFiles, MissingFileLeavesNothingLocked) {
  fs::remove(folder / chat_refused_lock_name);
  EXPECT_EQ(open_chat_lock_files(folder.path()).error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(entry_held_by_update());
}

// The chat program of this release and that of the release before, each
// seen in every state; the probe takes no lock of its own.
TEST_F(ChatLockFiles, ProbeSeesEachStateOfTheChat) {
  auto locks = open_chat_lock_files(folder.path()).value();
  for (const HeldAs kind : {HeldAs::record, HeldAs::flock}) {
    SCOPED_TRACE(kind == HeldAs::record ? "record" : "flock");
    {
      const UniqueFd running = chat_holds(chat_running_lock_name, kind);
      EXPECT_EQ(probe_chat_state(locks).value(), ChatState::running);
      {
        const UniqueFd refused = chat_holds(chat_refused_lock_name, kind);
        EXPECT_EQ(probe_chat_state(locks).value(), ChatState::refused);
      }
      // The probe left no lock on the refusal file.
      EXPECT_FALSE(held_by_another(open_lock_file(folder / chat_refused_lock_name).value()).value());
    }
    EXPECT_EQ(probe_chat_state(locks).value(), ChatState::closed);
    EXPECT_FALSE(held_by_another(open_lock_file(folder / chat_running_lock_name).value()).value());
  }
}

// Who holds a lock, from the descriptors of the processes: another
// process's lock of either kind names it; a holder that is no chat program
// leaves both locks free to the probe.
TEST_F(ChatLockFiles, HoldersOfALockAreTheProcessesThatHoldIt) {
  auto running = open_lock_file(folder / chat_running_lock_name).value();
  auto refused = open_lock_file(folder / chat_refused_lock_name).value();
  EXPECT_TRUE(lock_holders(running).empty());
  const UniqueFd open_only = open_lock_file(folder / chat_running_lock_name).value();
  EXPECT_TRUE(lock_holders(running).empty()) << "a descriptor without a lock";
  for (const HeldAs kind : {HeldAs::record, HeldAs::flock}) {
    const pid_t chat = child_holding(chat_running_lock_name, kind);
    EXPECT_EQ(lock_holders(running), std::vector<std::uint32_t>{static_cast<std::uint32_t>(chat)});
    EXPECT_TRUE(lock_holders(refused).empty()) << "another file";
    auto locks = open_chat_lock_files(folder.path()).value();
    EXPECT_EQ(probe_chat_state(locks, [](const UniqueFd&) { return false; }).value(), ChatState::closed);
    EXPECT_EQ(probe_chat_state(locks).value(), ChatState::running);
    ::kill(chat, SIGKILL);
    testing::wait_child(chat);
    EXPECT_TRUE(lock_holders(running).empty());
  }
}

// The shell's idiom: `flock` takes the lock on a descriptor of the shell
// and ends; the program the shell then becomes holds it.
TEST_F(ChatLockFiles, TheHolderOfAShellsLockIsTheProgramThatKeepsTheDescriptor) {
  const std::string file = (folder / chat_refused_lock_name).string();
  const pid_t shell = testing::start_child([&] {
    ::execl("/bin/sh", "sh", "-c", ("exec 9<'" + file + "'; flock -x 9; exec sleep 600").c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  auto refused = open_lock_file(file).value();
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file("/proc/" + std::to_string(shell) + "/comm") == "sleep\n" && !lock_holders(refused).empty();
  }));
  EXPECT_EQ(lock_holders(refused), std::vector<std::uint32_t>{static_cast<std::uint32_t>(shell)});
  ::kill(shell, SIGKILL);
  testing::wait_child(shell);
}

TEST(LockHolders, WhatFdinfoLists) {
  struct Case {
    std::string_view text;
    bool holds;
  };
  for (const Case& c : std::vector<Case>{
           {"pos:\t0\nflags:\t0100000\nmnt_id:\t32\nino:\t733\nlock:\t1: FLOCK  ADVISORY  READ 7940 fe:00:733 0 EOF\n", true},
           {"pos:\t0\nlock:\t1: OFDLCK ADVISORY  READ -1 00:1a:5 0 EOF\n", true},
           {"pos:\t0\nlock:\t2: -> FLOCK  ADVISORY  WRITE 7941 fe:00:733 0 EOF\n", false},
           {"pos:\t0\nflags:\t0100000\nmnt_id:\t32\nino:\t733\n", false},
           {"lock:\t1: FLOCK\n", false},
           {"", false},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fdinfo_holds_lock(c.text), c.holds);
  }
}

TEST(StatParsing, StartTicksAndBootTime) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 20 21\n";
  EXPECT_EQ(parse_stat_start_ticks("42 (sleep)" + tail), 987654u);
  EXPECT_EQ(parse_stat_start_ticks("42 (a) (b c) ) )" + tail), 987654u);
  EXPECT_EQ(parse_stat_start_ticks("42 (sleep) S 1 2 3"), std::nullopt);
  EXPECT_EQ(parse_stat_start_ticks("42 sleep S"), std::nullopt);
  EXPECT_EQ(parse_stat_start_ticks("42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 1"), std::nullopt);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime x\n"), std::nullopt);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\n"), std::nullopt);
}

// A copy of `sleep` started under `name` in `folder`, ended with the scope.
// With `over`, it runs as `over` in a mount namespace of its own, where its
// copy is mounted on that path (a container's program at the same path).
class SleepingCopy {
 public:
  SleepingCopy(const fs::path& folder, const std::string& name, const fs::path& over = {}) : image_(folder / name) {
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", image_, fs::copy_options::overwrite_existing);
    fs::permissions(image_, fs::perms::owner_all);
    const fs::path run = over.empty() ? image_ : over;
    // Closed by the exec: end of file once the program runs.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(started[0]);
      if (!over.empty() && (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                            ::mount(image_.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
        (void)!::write(started[1], "n", 1);
        ::_exit(126);
      }
      ::execl(run.c_str(), run.c_str(), "600", static_cast<char*>(nullptr));
      (void)!::write(started[1], "e", 1);
      ::_exit(127);
    }
    ::close(started[1]);
    char failed = 0;
    started_ = ::read(started[0], &failed, 1) == 0;
    ::close(started[0]);
    // The pipe closes within the exec, before the kernel has mapped the new
    // program: it is there once the program sleeps.
    for (int wait = 0; started_ && wait < 2000 && state() != 'S'; ++wait) ::usleep(5000);
  }
  bool started() const { return started_; }
  // The process's state as /proc/PID/stat gives it ('S' sleeping), or 0.
  char state() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(") ");
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
  }
  ~SleepingCopy() {
    ::kill(pid_, SIGKILL);
    testing::wait_child(pid_);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  const fs::path& image() const { return image_; }

 private:
  fs::path image_;
  pid_t pid_ = -1;
  bool started_ = false;
};

TEST(ProcessIdentity, StartTimeOfLiveAndExitedProcesses) {
  const auto own = process_start_time(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own.has_value());
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(*own, now + 1);
  EXPECT_GT(*own, now - 86400 * 365);

  const pid_t child = testing::start_child([] { return 0; });
  testing::wait_child(child);
  EXPECT_EQ(process_start_time(static_cast<std::uint32_t>(child)), std::nullopt);
  EXPECT_EQ(process_start_time(0), std::nullopt);
}

// Whether each process is the chat program installed at `installed`.
std::vector<bool> chat_processes(const fs::path& installed, const std::vector<std::uint32_t>& pids) {
  const auto program = chat_program_file(installed);
  EXPECT_TRUE(program.has_value());
  std::vector<bool> found;
  for (const std::uint32_t pid : pids) found.push_back(program && is_chat_process(pid, *program));
  return found;
}

// A process's program as the kernel maps it: the file's device and inode,
// whatever path it was run through.
TEST(ProcessIdentity, TheMappedProgramIsTheFileItRuns) {
  TempFolder root;
  const SleepingCopy sleeper(root / "install", "mapped chat\nname");
  ASSERT_TRUE(sleeper.started());
  struct stat file {};
  ASSERT_EQ(::stat(sleeper.image().c_str(), &file), 0);
  const auto mapped = mapped_program(sleeper.pid());
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->device, file.st_dev);
  EXPECT_EQ(mapped->inode, file.st_ino);
  EXPECT_EQ(mapped->path, sleeper.image().string());
  EXPECT_FALSE(mapped_program(0));
  const pid_t gone = testing::start_child([] { return 0; });
  testing::wait_child(gone);
  EXPECT_FALSE(mapped_program(static_cast<std::uint32_t>(gone)));
}

// The chat program is its file, not its name: a copy elsewhere, a name of
// another letter case and the same path in another mount namespace are
// other programs; the installed one, reached through a link to its folder,
// is the chat program.
TEST(ProcessIdentity, AProgramOfTheSameNameOrPathIsNotTheChatProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "a program mounted over the installed path needs root";
  TempFolder root;
  const fs::path installed = root / "install" / "named-chat";
  fs::create_directories(installed.parent_path());
  testing::write_plain(installed, "");
  const SleepingCopy elsewhere(root / "elsewhere", "named-chat");
  const SleepingCopy letter_case(root / "install", "Named-Chat");
  const SleepingCopy contained(root / "container", "named-chat", installed);
  ASSERT_TRUE(elsewhere.started() && letter_case.started() && contained.started());
  const std::string contained_exe = "/proc/" + std::to_string(contained.pid()) + "/exe";
  ASSERT_EQ(fs::read_symlink(contained_exe), installed) << "runs from the installed path";
  EXPECT_EQ(chat_processes(installed, {elsewhere.pid(), letter_case.pid(), contained.pid()}),
            (std::vector<bool>{false, false, false}));

  // Removed, each names a file that is gone: another account's program from a
  // folder of its own, and the container's from the installed path.
  const SleepingCopy removed(root / "own", "named-chat");
  ASSERT_TRUE(removed.started());
  for (const SleepingCopy* copy : {&removed, &contained}) fs::remove(copy->image());
  ASSERT_EQ(fs::read_symlink(contained_exe).string(), installed.string() + " (deleted)");
  EXPECT_EQ(chat_processes(installed, {removed.pid(), contained.pid()}), (std::vector<bool>{false, false}));

  const SleepingCopy chat(root / "install", "linked-chat");
  fs::create_directory_symlink(root / "install", root / "linked");
  EXPECT_EQ(chat_processes(root / "linked" / "linked-chat", {chat.pid()}), std::vector<bool>{true});
  EXPECT_EQ(chat_program_file(root / "none" / "named-chat").error(), std::errc::no_such_file_or_directory);
}

// The installed program, also once an upgrade has put another file in its
// place: it still runs from the installed path, in this mount namespace.
TEST(ProcessIdentity, TheChatProgramIsTheInstalledFileOrOneRemovedFromItsPath) {
  TempFolder root;
  const SleepingCopy chat(root / "install", "upgraded-chat");
  ASSERT_TRUE(chat.started());
  const fs::path installed = chat.image();
  EXPECT_EQ(chat_processes(installed, {chat.pid()}), std::vector<bool>{true});
  testing::write_plain(root / "install" / ".new", "");
  fs::rename(root / "install" / ".new", installed);
  EXPECT_EQ(chat_processes(installed, {chat.pid()}), std::vector<bool>{true});
  fs::remove(installed);
  EXPECT_EQ(chat_processes(installed, {chat.pid()}), std::vector<bool>{true});
}

// A process whose program cannot be read (root's, seen from another
// account) is not shown to be the chat program, whatever its name or path;
// nor is one that has exited and waits for its parent.
TEST(ProcessIdentity, AProgramThatCannotBeReadOrHasEndedIsNotTheChatProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account's view of root's program needs root";
  TempFolder root;
  const SleepingCopy hidden(root / "install", "unread-chat");
  ASSERT_TRUE(hidden.started());
  fs::permissions(root.path(), static_cast<fs::perms>(0755));
  const fs::path installed = hidden.image();
  EXPECT_EQ(chat_processes(installed, {hidden.pid()}), std::vector<bool>{true});
  const std::string failure = test_support::as_unprivileged_user({}, [&]() -> std::string {
    const auto program = chat_program_file(installed);
    if (!program) return "an I/O error: " + program.error().message();
    return is_chat_process(hidden.pid(), *program) ? "found the hidden program" : "";
  });
  EXPECT_EQ(failure, "");

  const fs::path exited = root / "install" / "exited-chat";
  fs::copy_file("/bin/true", exited);
  const pid_t chat = ::fork();
  if (chat == 0) {
    ::execl(exited.c_str(), exited.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string stat_file = "/proc/" + std::to_string(chat) + "/stat";
  ASSERT_TRUE(testing::eventually([&] { return testing::read_file(stat_file).find(") Z") != std::string::npos; }));
  EXPECT_EQ(chat_processes(exited, {static_cast<std::uint32_t>(chat)}), std::vector<bool>{false});
  testing::wait_child(chat);
}

// A process takes part in the coordination when it holds one of the chat's
// locks or its request for one waits: the chat program's processes that do
// are its participants, and no other, nor the updater itself.
TEST_F(ChatLockFiles, ParticipantsHoldOrAskForALock) {
  const fs::path installed = folder / "participant-chat";
  fs::copy_file("/usr/bin/flock", installed);
  const auto program = chat_program_file(installed).value();
  auto locks = open_chat_lock_files(folder.path()).value();
  EXPECT_TRUE(chat_participants(locks, program).empty()) << "the updater's own locks";
  // In a process group of its own: flock and the command it runs end together.
  const auto flock_child = [&](const char* mode, const fs::path& file) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setpgid(0, 0);
      ::execl(installed.c_str(), installed.c_str(), mode, file.c_str(), "/bin/sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return child;
  };
  const auto end = [](pid_t child) {
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    testing::wait_child(child);
  };
  // Asking for the entry, which the updater holds, it waits.
  const pid_t asking = flock_child("-s", folder / chat_entry_lock_name);
  ASSERT_TRUE(testing::eventually([&] { return !lock_waiters(locks.entry).empty(); }));
  EXPECT_EQ(lock_waiters(locks.entry), std::vector<std::uint32_t>{static_cast<std::uint32_t>(asking)});
  EXPECT_EQ(chat_participants(locks, program), std::vector<std::uint32_t>{static_cast<std::uint32_t>(asking)});
  end(asking);
  EXPECT_TRUE(lock_waiters(locks.entry).empty());
  // Holding the refusal.
  const pid_t holding = flock_child("-s", folder / chat_refused_lock_name);
  ASSERT_TRUE(testing::eventually([&] { return !lock_holders(locks.refused).empty(); }));
  EXPECT_EQ(chat_participants(locks, program), std::vector<std::uint32_t>{static_cast<std::uint32_t>(holding)});
  // A process of the same program that holds nothing takes no part.
  const pid_t idle = flock_child("-n", "/dev/null");
  EXPECT_EQ(chat_participants(locks, program), std::vector<std::uint32_t>{static_cast<std::uint32_t>(holding)});
  for (const pid_t child : {holding, idle}) end(child);
}

}  // namespace
}  // namespace tavrin::platform
