#pragma once
// A file system that does not answer: mounted in a folder of the test's own,
// it holds one file, `held`, whose reads it takes and leaves unanswered until
// the test lets them go. A thread that reads it waits in the kernel; killed,
// its process cannot end until the read returns, as a process whose thread
// is stuck in a driver's call. Served by a thread of the test's process, so
// that killing the reader's process and its group leaves it serving. Needs
// root (a FUSE mount of its own, spoken to through /dev/fuse).
//
// It may also serve `slow`, the bytes of a file of the test's, as a slow
// disk would: one read at a time, each answered a delay after the one before
// (none at first), a page per read (no read-ahead). Its pages stay cached,
// mapped ones too, until the test drops them: a process that maps it then
// waits in the kernel for each page it touches again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

class FuseHold {
 public:
  // Mounts at `folder` (made if missing); `mounted()` says whether it could.
  explicit FuseHold(std::filesystem::path folder, std::optional<std::filesystem::path> slow_source = std::nullopt);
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

  std::filesystem::path slow_file() const { return folder_ / "slow"; }
  // The delay of each later read of `slow`, counted from the answer before.
  void set_read_delay(std::chrono::microseconds delay);
  // Drops every cached page of `slow`, from every mapping of it too.
  void drop_pages();
  // Reads of `slow` answered so far.
  std::uint64_t slow_reads() const { return slow_reads_; }

 private:
  struct SlowRead {
    std::uint64_t unique = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
  };
  void serve();
  void answer(std::uint64_t unique, int error, const void* payload, std::size_t size);
  // Answers the slow reads that are due; how long until the next one is.
  std::optional<std::chrono::steady_clock::duration> answer_due_reads();

  std::filesystem::path folder_;
  int fd_ = -1;
  std::string failure_;
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> held_;
  bool letting_go_ = false;
  int slow_source_ = -1;
  std::uint64_t slow_size_ = 0;
  std::chrono::microseconds read_delay_{0};
  std::deque<SlowRead> slow_waiting_;
  std::chrono::steady_clock::time_point next_answer_at_{};
  std::atomic<std::uint64_t> slow_reads_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace tavrin::testing
