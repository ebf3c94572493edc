/*
 * Runs the storage helpers on real temporary folders and checks what they leave behind: modes,
 * contents and the absence of temporary files. The cases go from the fixed roots through folder
 * creation, the instance lock, atomic writes, moves and exchanges to path comparison. Steps that
 * would change the whole test process or have to die, such as a file size limit or a killed
 * writer, run in a child, which answers through its exit status or a pipe. Several mode checks set
 * the umask first, so that the expected mode cannot be a gift of the caller's umask.
 */
#include "ai-platform/data_paths.hpp"
#include "ai-platform/updater_storage.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>

#include "ai-platform/tests/helpers.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::has_temporary_files;
using testing::mode_of;
using testing::read_file;
using testing::run_in_child;
using testing::ScopedEnv;
using testing::ScopedUmask;
using testing::start_child;
using testing::TempFolder;
using testing::wait_child;
using testing::write_plain;

// ------------------------------------------------------------ data root

// A Linux service's folders do not move with a Windows variable.
TEST(DefaultDataRoot, IsBelowVarLibWhateverTheEnvironment) {
  // The cast gives the list one element type; a bare nullptr next to string literals would not
  // deduce.
  for (const char* program_data : {static_cast<const char*>(nullptr), "", "/srv/state"}) {
    ScopedEnv env("PROGRAMDATA", program_data);
    EXPECT_EQ(default_data_root(), fs::path("/var/lib/Tavrin/AI-Server"));
    EXPECT_EQ(storage_root(), fs::path("/var/lib/Tavrin-AI-Server-Updater"));
  }
}

TEST(CurrentExecutable, IsThisTestProgram) {
  auto executable = current_executable();
  ASSERT_TRUE(executable) << executable.error().message();
  EXPECT_TRUE(executable->is_absolute());
  // Ties the test to the name of the built program, so renaming that target means changing this
  // line too.
  EXPECT_EQ(executable->filename(), "ai-platform-tests");
  EXPECT_TRUE(fs::is_regular_file(*executable));
}

// ------------------------------------------------------------ folders

TEST(ProtectedFolders, NewFoldersAre0700WhateverTheUmask) {
  TempFolder temp;
  // With umask 0 no bits are taken away, so 0700 has to come from the mode the code asks for.
  // Under 077 even a request for 0777 would look right.
  ScopedUmask mask(0);
  // The trailing slash gives the path an empty last component, which must neither fail nor count
  // as one more folder.
  ASSERT_TRUE(create_protected_directories(temp / "a/b/c/"));
  for (const char* folder : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(temp / folder), 0700u) << folder;
}

TEST(ProtectedFolders, ExistingFoldersKeepTheirMode) {
  TempFolder temp;
  // The mode is set with chmod afterwards, because the umask would take bits from a mode given at
  // creation.
  fs::create_directory(temp / "open");
  ::chmod((temp / "open").c_str(), 0755);
  // Only the missing end of the chain is made: open keeps its 0755, inner is new and gets 0700.
  ASSERT_TRUE(create_protected_directories(temp / "open/inner"));
  EXPECT_EQ(mode_of(temp / "open"), 0755u);
  EXPECT_EQ(mode_of(temp / "open/inner"), 0700u);
}

TEST(ProtectedFolders, AFileInTheWayIsAnError) {
  TempFolder temp;
  write_plain(temp / "file", "x");
  // The system's own reason has to reach the caller: a regular file stands where a parent folder
  // is needed, which is not_a_directory rather than file_exists.
  auto result = create_protected_directories(temp / "file/inner");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::not_a_directory);
}

TEST(DataDirectory, LeafIsPrivateAndNewAncestorsArePassable) {
  TempFolder temp;
  // This umask would cut a plain request for 0755 down to 0700, so the passable ancestor shows
  // that its mode does not depend on the umask.
  ScopedUmask mask(077);
  ASSERT_TRUE(create_data_directory(temp / "Tavrin/AI-Server"));
  EXPECT_EQ(mode_of(temp / "Tavrin"), 0755u);
  EXPECT_EQ(mode_of(temp / "Tavrin/AI-Server"), 0700u);
}

TEST(RestrictPathAcl, CreatesOnePrivateFolder) {
  TempFolder temp;
  ScopedUmask mask(0);
  ASSERT_TRUE(restrict_path_acl(temp / "user-files"));
  EXPECT_EQ(mode_of(temp / "user-files"), 0700u);
}

TEST(RestrictPathAcl, ExistingPathIsAnErrorAndUntouched) {
  TempFolder temp;
  fs::create_directory(temp / "existing");
  ::chmod((temp / "existing").c_str(), 0755);
  // The call creates and never adjusts: a folder that is already there is refused, and its 0755 is
  // not tightened.
  auto result = restrict_path_acl(temp / "existing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::file_exists);
  EXPECT_EQ(mode_of(temp / "existing"), 0755u);
}

TEST(RestrictPathAcl, MissingParentIsAnErrorAndNothingIsCreated) {
  TempFolder temp;
  // Only the last component may be created, unlike create_protected_directories, which builds the
  // whole chain.
  auto result = restrict_path_acl(temp / "missing/child");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(temp / "missing"));
}

// ------------------------------------------------------------ instance lock

// 0 when the child got the lock, 1 when it was refused as held, 2 otherwise.
int try_lock_in_child(const fs::path& folder) {
  // The lock is local to the lambda, so a successful try gives it back before the child ends and
  // leaves nothing held for the next attempt.
  return run_in_child([&] {
    auto lock = lock_instance(folder);
    if (lock) return 0;
    return lock.error() == std::errc::operation_would_block ? 1 : 2;
  });
}

TEST(InstanceLock, CreatesTheDataDirectoryAndTheLockFile) {
  TempFolder temp;
  // Neither data nor dir exists yet, so the call has to make the folders before it can put
  // instance.lock there.
  auto lock = lock_instance(temp / "data/dir");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(mode_of(temp / "data/dir"), 0700u);
  EXPECT_TRUE(fs::is_regular_file(temp / "data/dir/instance.lock"));
}

TEST(InstanceLock, AnotherProcessIsRefusedUntilTheHolderLetsGo) {
  TempFolder temp;
  std::optional<InstanceLock> held;
  {
    // The block ends the life of the moved-from result before the first attempt. If its destructor
    // still released the lock, the child below would get it and return 0.
    auto lock = lock_instance(temp.path());
    ASSERT_TRUE(lock);
    held.emplace(std::move(*lock));  // a moved lock still holds
  }
  EXPECT_EQ(try_lock_in_child(temp.path()), 1);
  held.reset();
  EXPECT_EQ(try_lock_in_child(temp.path()), 0);
  EXPECT_TRUE(fs::exists(temp / "instance.lock"));  // never deleted
}

TEST(InstanceLock, FreedWhenTheHoldingProcessEnds) {
  TempFolder temp;
  // Two pipes put the processes in order: ready carries the holder's answer to the parent, release
  // keeps the holder waiting until the parent closes its write end.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The child first drops its own copy of the write end of release. A read sees end of file only
  // when every write end is closed, so otherwise it would wait for itself forever.
  const pid_t holder = start_child([&] {
    ::close(release[1]);
    auto lock = lock_instance(temp.path());
    const char byte = lock ? 1 : 0;
    if (::write(ready[1], &byte, 1) != 1) return 3;
    char ignored;
    (void)!::read(release[0], &ignored, 1);
    return 0;
  });
  ::close(ready[1]);
  // The parent has just closed its write end of ready, so a child that dies early gives end of
  // file instead of a hang, and got stays 0.
  char got = 0;
  EXPECT_EQ(::read(ready[0], &got, 1), 1);
  EXPECT_EQ(got, 1) << "the holder did not get the lock";
  // Tried only after the byte has arrived, when the holder surely has the lock, so the refusal
  // does not depend on timing.
  auto refused = lock_instance(temp.path());
  EXPECT_FALSE(refused);
  // EXPECT_FALSE does not stop the test, and error() may only be asked of a failed result.
  if (!refused) {
    EXPECT_EQ(refused.error(), std::errc::operation_would_block);
  }
  ::close(release[1]);
  // Closing release lets the holder's read return. Waiting for its exit before the next attempt
  // keeps the two from racing.
  EXPECT_EQ(wait_child(holder), 0);
  EXPECT_TRUE(lock_instance(temp.path()));
  for (int fd : {ready[0], release[0]}) ::close(fd);
}

TEST(InstanceLock, ProgramsStartedByTheHolderDoNotKeepIt) {
  TempFolder temp;
  std::optional<InstanceLock> held;
  {
    auto lock = lock_instance(temp.path());
    ASSERT_TRUE(lock);
    held.emplace(std::move(*lock));
  }
  // The write end closes on exec: its end of file says the program runs.
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  // A plain fork, because the child must replace itself with another program. Until exec it has
  // copies of all the parent's open descriptors.
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char byte;
  // A read of 0 bytes is end of file, and it needs both write ends gone: the parent's is closed
  // just above, the child's goes with exec.
  ASSERT_EQ(::read(exec_seen[0], &byte, 1), 0);
  ::close(exec_seen[0]);
  // The sleeper is still running here, so a lock descriptor that had survived exec could keep the
  // lock held and turn the 0 expected below into 1.
  held.reset();
  EXPECT_EQ(try_lock_in_child(temp.path()), 0);
  ::kill(sleeper, SIGKILL);
  wait_child(sleeper);
}

// ------------------------------------------------------------ atomic write

TEST(AtomicWrite, CreatesTheFolderChainAndTheFile) {
  TempFolder temp;
  ScopedUmask mask(0);
  // Neither state nor tls exists, so the write itself has to make both, each with 0700.
  const fs::path target = temp / "state/tls/state.json";
  ASSERT_TRUE(write_file_atomically(target, "{}"));
  EXPECT_EQ(read_file(target), "{}");
  EXPECT_EQ(mode_of(temp / "state"), 0700u);
  EXPECT_EQ(mode_of(temp / "state/tls"), 0700u);
  EXPECT_FALSE(has_temporary_files(temp / "state/tls"));
}

// One replacement: an empty before means that there is no old file at all. The name becomes part
// of the test name, so it must be unique and use only letters, digits and underscores.
struct ContentCase {
  std::string name;
  std::string before;
  std::string after;
};

class AtomicWriteContent : public ::testing::TestWithParam<ContentCase> {};

TEST_P(AtomicWriteContent, TargetHoldsExactlyTheNewBytesWithMode0600) {
  TempFolder temp;
  ScopedUmask mask(0);
  const fs::path target = temp / "settings.json";
  // The old file is given 0644 so that 0600 afterwards proves the mode is not taken over from the
  // file being replaced.
  if (!GetParam().before.empty()) {
    write_plain(target, GetParam().before);
    ::chmod(target.c_str(), 0644);
  }
  ASSERT_TRUE(write_file_atomically(target, GetParam().after));
  EXPECT_EQ(read_file(target), GetParam().after);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(has_temporary_files(temp.path()));
}

// Shorter goes from 10000 bytes to 5, so a leftover tail would show. Binary passes its length of
// 5, because a string built without it would stop at the zero byte. Large is 3 << 20 = 3145728
// bytes, which a single write call need not take whole.
INSTANTIATE_TEST_SUITE_P(
    Replacements, AtomicWriteContent,
    ::testing::Values(ContentCase{"New", "", "{\n  \"port\": 1\n}"},
                      ContentCase{"Shorter", std::string(10000, 'x'), "short"},
                      ContentCase{"Empty", "old", ""},
                      ContentCase{"Binary", "old", std::string("a\0b\xff\n", 5)},
                      ContentCase{"Large", "old", std::string(3 << 20, 'L')}),
    [](const auto& info) { return info.param.name; });

TEST(AtomicWrite, ModeIs0600UnderARestrictiveUmask) {
  TempFolder temp;
  // 0277 takes the owner's write bit as well: a file created with 0600 would come out as 0400, so
  // asking for the mode at creation is not enough.
  ScopedUmask mask(0277);
  ASSERT_TRUE(write_file_atomically(temp / "secret.json", "k"));
  EXPECT_EQ(mode_of(temp / "secret.json"), 0600u);
}

TEST(AtomicWrite, RefusesATargetWithoutFileName) {
  TempFolder temp;
  // Each of these names a folder or nothing. The dot is the odd one: fs::path counts it as a file
  // name, so testing for an empty filename() would let it through.
  for (const fs::path& target : {fs::path("/"), fs::path(), temp / "folder/", temp / "."}) {
    auto result = write_file_atomically(target, "x");
    ASSERT_FALSE(result) << target;
    EXPECT_EQ(result.error(), std::errc::invalid_argument) << target;
  }
  // The refusal comes before any change on disk; not even the folder named in the third target is
  // made.
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFile) {
  TempFolder temp;
  // A file cannot be renamed over a folder, so the new content is written first and only the last
  // step fails, when there is a temporary file to remove.
  fs::create_directory(temp / "occupied");
  write_plain(temp / "occupied/keep", "k");
  auto result = write_file_atomically(temp / "occupied", "x");
  ASSERT_FALSE(result);
  EXPECT_FALSE(has_temporary_files(temp.path()));
  EXPECT_EQ(read_file(temp / "occupied/keep"), "k");
}

TEST(AtomicWrite, FailedWriteKeepsTheOldContentAndRemovesTheTemporaryFile) {
  TempFolder temp;
  const fs::path target = temp / "jobs.json";
  write_plain(target, "old content");
  // A file size limit makes the write itself fail half way, as a full disk would.
  const int status = run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    auto result = write_file_atomically(target, std::string(100000, 'n'));
    // The exit status tells the outcomes apart: 0 is the expected error, 2 a limit that could not
    // be set, 3 a write that succeeded, 4 some other error.
    if (result) return 3;
    return result.error() == std::errc::file_too_large ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_FALSE(has_temporary_files(temp.path()));
}

TEST(AtomicWrite, AProcessKilledMidWriteNeverLeavesAPartialTarget) {
  TempFolder temp;
  const fs::path target = temp / "operations.json";
  // The two contents differ in every letter and in length, 1048576 against 1572864 + 3 = 1572867
  // bytes, so a cut or mixed file equals neither.
  const std::string first(1 << 20, 'a');
  const std::string second = std::string(3 << 19, 'b') + "end";
  ASSERT_TRUE(write_file_atomically(target, first));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 20000);
  // Each round kills after a new random delay of 0 to 20000 microseconds, so the kills land at
  // different points of a write.
  for (int round = 0; round < 12; ++round) {
    int started[2];
    ASSERT_EQ(::pipe(started), 0);
    // Writes second on even and first on odd passes until it is killed; it returns only when a
    // write fails.
    const pid_t writer = start_child([&] {
      for (long i = 0;; ++i) {
        if (!write_file_atomically(target, i % 2 == 0 ? second : first)) return 1;
        // Reports after the first complete write, so the delay starts with a writer known to work.
        // The ! is there because a cast to void alone does not silence GCC's warning about an
        // unused result.
        if (i == 0) (void)!::write(started[1], "s", 1);
      }
    });
    ::close(started[1]);
    char byte;
    // The parent's write end is closed, so a failed writer gives end of file here and no hang. The
    // message, and wait_child in it, is evaluated only on failure.
    ASSERT_EQ(::read(started[0], &byte, 1), 1) << "the writer failed at once: " << wait_child(writer);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(writer, SIGKILL);
    // wait_child reports death by a signal as 128 plus its number, here 128 + 9 = 137, so a writer
    // that ended by itself does not pass.
    EXPECT_EQ(wait_child(writer), 128 + SIGKILL);
    ::close(started[0]);
    // Only the target is judged: a killed process cannot clean up, so a temporary file may remain.
    const std::string content = read_file(target);
    ASSERT_TRUE(content == first || content == second) << "round " << round << ": " << content.size() << " bytes";
  }
}

// ------------------------------------------------------------ durable move

TEST(DurableMove, MovesAFileAndItsContent) {
  TempFolder temp;
  write_plain(temp / "staged", "payload");
  fs::create_directory(temp / "final");
  ASSERT_TRUE(move_file_durably(temp / "staged", temp / "final/model.gguf"));
  EXPECT_FALSE(fs::exists(temp / "staged"));
  EXPECT_EQ(read_file(temp / "final/model.gguf"), "payload");
}

TEST(DurableMove, MovesAWholeFolder) {
  TempFolder temp;
  fs::create_directories(temp / "staging/bin");
  write_plain(temp / "staging/bin/engine", "elf");
  // One call takes the folder with everything below it; the nested file is then found under the
  // new name.
  ASSERT_TRUE(move_file_durably(temp / "staging", temp / "engine-1"));
  EXPECT_EQ(read_file(temp / "engine-1/bin/engine"), "elf");
  EXPECT_FALSE(fs::exists(temp / "staging"));
}

// One refusal: folders chooses between a pair of folders and a pair of files, expected is the
// error for both paths existing.
struct RefusedMove {
  std::string name;
  bool folders;
  std::errc expected;
};

class DurableMoveRefusal : public ::testing::TestWithParam<RefusedMove> {};

TEST_P(DurableMoveRefusal, NeverReplacesAndLeavesBothAsTheyWere) {
  TempFolder temp;
  if (GetParam().folders) {
    fs::create_directories(temp / "from/inner");
    fs::create_directory(temp / "to");  // even an empty folder is never replaced
  } else {
    write_plain(temp / "from", "source");
    write_plain(temp / "to", "destination");
  }
  // A plain rename would succeed in both cases, since it replaces an existing file and also an
  // empty folder. The refusal therefore has to be asked for.
  auto result = move_file_durably(temp / "from", temp / "to");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().expected);
  if (GetParam().folders) {
    // inner still below from and nothing in to rules out a move into the destination as well as a
    // partial one.
    EXPECT_TRUE(fs::exists(temp / "from/inner"));
    EXPECT_TRUE(fs::is_empty(temp / "to"));
  } else {
    EXPECT_EQ(read_file(temp / "from"), "source");
    EXPECT_EQ(read_file(temp / "to"), "destination");
  }
}

INSTANTIATE_TEST_SUITE_P(Existing, DurableMoveRefusal,
                         ::testing::Values(RefusedMove{"File", false, std::errc::file_exists},
                                           RefusedMove{"Folder", true, std::errc::file_exists}),
                         [](const auto& info) { return info.param.name; });

TEST(DurableMove, MissingSourceIsAnError) {
  TempFolder temp;
  auto result = move_file_durably(temp / "absent", temp / "to");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(temp / "to"));
}

// ------------------------------------------------------------ durable exchange

// Two folders trade places whole, and trade back; with one of them missing
// nothing moves.
TEST(DurableExchange, TwoFoldersTradePlacesAndBack) {
  TempFolder temp;
  fs::create_directories(temp / "installed");
  write_plain(temp / "installed/model.gguf", "old");
  fs::create_directories(temp / "staging");
  write_plain(temp / "staging/model.gguf", "new");
  ASSERT_TRUE(exchange_durably(temp / "staging", temp / "installed"));
  EXPECT_EQ(read_file(temp / "installed/model.gguf"), "new");
  EXPECT_EQ(read_file(temp / "staging/model.gguf"), "old");
  ASSERT_TRUE(exchange_durably(temp / "staging", temp / "installed"));
  EXPECT_EQ(read_file(temp / "installed/model.gguf"), "old");

  // Had the call simply moved the one folder that exists, installed would now be called absent;
  // the checks below rule that out.
  auto missing = exchange_durably(temp / "absent", temp / "installed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(temp / "installed/model.gguf"), "old");
  EXPECT_FALSE(fs::exists(temp / "absent"));
}

// ------------------------------------------------------------ path equality

struct EqualCase {
  const char* a;
  const char* b;
  bool expected;
};

class PathsEqualIgnoringCase : public ::testing::TestWithParam<EqualCase> {};

TEST_P(PathsEqualIgnoringCase, SameComponentsAnyLetterCase) {
  EXPECT_EQ(paths_equal_ignore_case(GetParam().a, GetParam().b), GetParam().expected)
      << GetParam().a << " vs " << GetParam().b;
  // Swapping the arguments catches a walk that stops at the end of one path: /data/models is a
  // prefix of /data/models/llama, and neither order may call them equal.
  EXPECT_EQ(paths_equal_ignore_case(GetParam().b, GetParam().a), GetParam().expected) << "symmetric";
}

// The bytes C3 84 and C3 A4 are capital and small a-umlaut in UTF-8, so case folding goes beyond
// ASCII. Doubled slashes, single dots and a trailing slash drop out, but .. is not resolved. FF
// and FE are not valid UTF-8 and match only themselves.
INSTANTIATE_TEST_SUITE_P(
    Components, PathsEqualIgnoringCase,
    ::testing::Values(EqualCase{"/data/models", "/data/models", true},
                      EqualCase{"/data/MODELS", "/data/models", true},
                      EqualCase{"/Data/Tls", "/data/tls", true},
                      EqualCase{"/data/\xC3\x84pfel", "/data/\xC3\xA4pfel", true},
                      EqualCase{"/data//models/./", "/data/models", true},
                      EqualCase{"/data/models/llama", "/data/models", false},
                      EqualCase{"/data/modelsX", "/data/models", false},
                      EqualCase{"data/models", "/data/models", false},
                      EqualCase{"/data/../etc", "/etc", false},
                      EqualCase{"/data/\xFF", "/data/\xFF", true},
                      EqualCase{"/data/\xFF", "/data/\xFE", false},
                      EqualCase{"", "/", false}));

}  // namespace
}  // namespace tavrin::platform
