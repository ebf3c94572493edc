#pragma once
// Temporary folders, scripts, environment changes and process checks shared
// by the platform tests.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/file_text.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::platform::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-platform-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Whole, through the stream's buffer: a character at a time is minutes for
// the stand-in's programs in a sanitized build.
inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A /bin/sh script; the children get no PATH of their own, so it names its
// commands by absolute path.
// A text's lines, without their line feeds; a final line feed opens no line.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline fs::path write_script(const fs::path& file, const std::string& body) {
  write_file(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return file;
}

inline fs::path test_child_program() { return ::tavrin::test_paths::build_root() / "test-support" / "tavrin-test-child"; }

// Every descriptor the process may still open, taken for the object's life:
// the soft limit is lowered to a few above those open, and those few are
// filled. The limit and the descriptors are given back when it goes.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlim_t open_now = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
    rlimit low = saved_;
    low.rlim_cur = std::min(saved_.rlim_cur, open_now + 8);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
      taken_.push_back(fd);
  }
  ~AllDescriptorsTaken() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
  AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Sets (or, given nothing, removes) one variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    apply(value);
  }
  // A null `value` removes the variable too.
  ScopedEnv(std::string name, const char* value)
      : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}
  ~ScopedEnv() { apply(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> previous_;
};

// The system data folder (/var/lib of the storage root and the data root)
// of this process, and of the test builds of the programs it starts, for the
// life of the value.
class ScopedVarLib {
 public:
  explicit ScopedVarLib(const std::filesystem::path& folder) : previous_(platform::system_data_folder()) {
    if (const char* old = std::getenv("TAVRIN_TEST_VAR_LIB")) previous_variable_ = old;
    platform::set_system_data_folder(folder);
    ::setenv("TAVRIN_TEST_VAR_LIB", folder.c_str(), 1);
  }
  ~ScopedVarLib() {
    platform::set_system_data_folder(previous_);
    if (previous_variable_) {
      ::setenv("TAVRIN_TEST_VAR_LIB", previous_variable_->c_str(), 1);
    } else {
      ::unsetenv("TAVRIN_TEST_VAR_LIB");
    }
  }
  ScopedVarLib(const ScopedVarLib&) = delete;
  ScopedVarLib& operator=(const ScopedVarLib&) = delete;

 private:
  std::filesystem::path previous_;
  std::optional<std::string> previous_variable_;
};

// The receiving side of sd_notify, as systemd holds it.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }

  // The next message; nothing when none comes (a guard against a hang).
  std::optional<std::string> receive(int timeout_ms = 20000) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) != 1) return std::nullopt;
    char buffer[512];
    const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
    if (count < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(count));
  }

 private:
  int fd_;
  bool bound_ = false;
};

// Running means present and neither a zombie nor dead (an orphan's zombie may
// linger when nothing reaps it).
inline bool process_running(pid_t pid) {
  // A process that ends while its file is read fails the read (ESRCH): that
  // counts as not running, never as an error of the test.
  const std::string stat = read_file_text("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Polls a condition; the limit only keeps a broken build from hanging.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline bool ends(pid_t pid) {
  return eventually([pid] { return !process_running(pid); });
}

}  // namespace tavrin::platform::testing
