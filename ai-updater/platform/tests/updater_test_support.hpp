#pragma once
// What the updater's tests share: a storage root of their own under a
// temporary system data folder, a journal record, and a run of a built program.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/transaction.hpp"

namespace tavrin::updater::testing {

inline std::filesystem::path make_temporary_folder(const std::string& stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

using platform::testing::ScopedVarLib;

// The system data folder points into a fresh folder for the life of the
// value; the storage root exists, root's with mode 0700.
class StorageFixture {
 public:
  StorageFixture()
      : base_(make_temporary_folder("updater-test")),
        program_data_(base_ / "ProgramData"),
        var_lib_((std::filesystem::create_directories(program_data_), program_data_)) {
    root_ = platform::storage_root();
    if (!platform::create_storage_directory(root_)) std::abort();
  }
  ~StorageFixture() {
    std::error_code ignored;
    std::filesystem::remove_all(base_, ignored);
  }
  StorageFixture(const StorageFixture&) = delete;
  StorageFixture& operator=(const StorageFixture&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& program_data() const { return program_data_; }
  const std::filesystem::path& root() const { return root_; }

  void write(const std::filesystem::path& relative, const std::string& bytes) const {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  std::string read(const std::filesystem::path& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path base_;
  std::filesystem::path program_data_;
  ScopedVarLib var_lib_;
  std::filesystem::path root_;
};

// Another dpkg front end at work, as apt holds it: a write lock on one of
// dpkg's lock files (an open file description lock, which dpkg's own
// record locks meet), until release or the end of the value.
class DpkgLockHolder {
 public:
  explicit DpkgLockHolder(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~DpkgLockHolder() { release(); }
  DpkgLockHolder(const DpkgLockHolder&) = delete;
  DpkgLockHolder& operator=(const DpkgLockHolder&) = delete;
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool held_ = false;
};

inline Transaction journal_record(std::string phase, std::string id = "0b6f3c52-8f0e-4b5e-9a43-3c1f9d2e7a10") {
  Transaction t;
  t.id = std::move(id);
  t.previous_version = "1.0.4";
  t.version = "1.3.0";
  t.channel = "stable";
  t.phase = std::move(phase);
  t.created_at = 100;
  t.updated_at = 100;
  t.health_timeout_seconds = 60;
  return t;
}

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a program with this process's environment plus `extra`, output to
// files, and no descriptor of the test but standard input.
inline ProgramResult run_program_for_test(const std::string& program, const std::vector<std::string>& args,
                                          const std::vector<std::string>& extra = {}) {
  const auto folder = make_temporary_folder("updater-run");
  const auto out = folder / "out";
  const auto err = folder / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const std::string& entry : extra) ::putenv(const_cast<char*>(entry.c_str()));
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Only the standard three reach the program: what the test runner left
    // open pushes the program's own descriptors past 9, where a shell
    // redirection (`cat >&11` in mmdebstrap's apt hooks) is a syntax error.
    ::close_range(3, ~0U, 0);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProgramResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return result;
}

// What a body logged, run in a child process whose /run is a tmpfs of its
// own (a mount namespace of its own): the entries the journal's socket
// received, each as sent, and what reached standard error, a stream socket.
struct JournalWorld {
  bool made = false;  // false where the namespace could not be made (not root)
  std::vector<std::string> entries;
  std::string error_output;
};

// A datagram socket takes the journal's place; with `named`, JOURNAL_STREAM
// names standard error's stream (else another one).
inline JournalWorld run_in_journal_world(bool named, const std::function<void()>& body) {
  namespace fs = std::filesystem;
  const fs::path folder = make_temporary_folder("journal-world");
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
      ::_exit(2);
    fs::create_directories("/run/systemd/journal");
    const int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (::bind(journal, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    int stream[2];
    int other[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, stream) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, other) != 0 ||
        ::dup2(stream[0], 2) != 2)
      ::_exit(4);
    struct stat info {};
    ::fstat(named ? 2 : other[0], &info);
    ::setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
    body();
    std::string received(1 << 20, '\0');
    for (int n = 0;; ++n) {
      const ssize_t count = ::recv(journal, received.data(), received.size(), MSG_DONTWAIT);
      if (count < 0) break;
      std::ofstream(folder / ("entry-" + std::to_string(n))) << received.substr(0, static_cast<std::size_t>(count));
    }
    ::shutdown(2, SHUT_WR);
    std::string error;
    for (ssize_t count; (count = ::recv(stream[1], received.data(), received.size(), 0)) > 0;)
      error.append(received, 0, static_cast<std::size_t>(count));
    std::ofstream(folder / "error") << error;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  JournalWorld world;
  world.made = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  for (int n = 0; fs::exists(folder / ("entry-" + std::to_string(n))); ++n)
    world.entries.push_back(slurp(folder / ("entry-" + std::to_string(n))));
  world.error_output = slurp(folder / "error");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return world;
}

}  // namespace tavrin::updater::testing
