#pragma once
// While one lives, this process's writes to regular files fail with EFBIG,
// as a disk that refuses them would, past the first `kept` bytes of a file
// (a write that crosses them is cut short there); pipes and sockets are not
// touched, and a file's descriptor opened before stays open. Children
// started meanwhile inherit the limit.
#include <sys/resource.h>

#include <csignal>

namespace tavrin::testing {

class FileWritesRefused {
 public:
  explicit FileWritesRefused(rlim_t kept = 0) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // A write past the limit would otherwise end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kept, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileWritesRefused() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileWritesRefused(const FileWritesRefused&) = delete;
  FileWritesRefused& operator=(const FileWritesRefused&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace tavrin::testing
