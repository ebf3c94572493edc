#pragma once
// A file system that does not answer: mounted in a folder of the test's own,
// it holds one file, `held`, whose reads it takes and leaves unanswered until
// the test lets them go. A thread that reads it waits in the kernel; killed,
// its process cannot end until the read returns, as a process whose thread
// is stuck in a driver's call. Served by a thread of the test's process, so
// that killing the reader's process and its group leaves it serving. Needs
// root (a FUSE mount of its own, spoken to through /dev/fuse).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

class FuseHold {
 public:
  // Mounts at `folder` (made if missing); `mounted()` says whether it could.
  explicit FuseHold(std::filesystem::path folder);
  ~FuseHold();
  FuseHold(const FuseHold&) = delete;
  FuseHold& operator=(const FuseHold&) = delete;

  bool mounted() const { return fd_ >= 0; }
  // Why it could not mount, when it could not.
  const std::string& failure() const { return failure_; }
  std::filesystem::path held_file() const { return folder_ / "held"; }
  // Reads taken and not answered.
  std::size_t reads_held() const;
  // Answers every read held, and every later one at once.
  void let_go();

 private:
  void serve();
  void answer(std::uint64_t unique, int error, const void* payload, std::size_t size);

  std::filesystem::path folder_;
  int fd_ = -1;
  std::string failure_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> held_;
  bool letting_go_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tavrin::testing
