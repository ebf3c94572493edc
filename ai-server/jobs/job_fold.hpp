#pragma once
// The fold of the job journal (its compaction): once the journal outgrows the
// last jobs.json several times, what a start would read of it is written, on
// a thread of its own, as a new jobs.json, and the segments it holds go. A
// fold that fails is told (reported) once and tried again after a pause,
// while the journal grows on; past a limit, new jobs are refused until one
// succeeds. A fold owed by the start (whose jobs.json could not be written)
// comes first and writes the start's restoration too. Every function runs
// under the job file's lock, but `join`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "ai-core/api_error.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/jobs/job_journal_segment.hpp"

namespace tavrin::server {

// The journal is folded once it holds this many times the bytes of the last
// jobs.json, and at least `fold_floor_bytes`. While folds fail, new jobs are
// refused once it holds `unfolded_limit` times that.
inline constexpr std::uint64_t fold_ratio = 4;
inline constexpr std::uint64_t fold_floor_bytes = 16ull << 20;
inline constexpr std::uint64_t unfolded_limit = 2;

class JobFold {
 public:
  enum class Stage {
    waiting,   // none runs; one begins once the journal is large enough, or one is owed
    running,   // its thread folds
    finished,  // its thread is done: its outcome waits to be settled
    paused,    // the last one failed, or could not begin: tried again at its retry time
  };
  using Observer = std::function<void(std::string_view step)>;
  using Done = std::function<void(Result<Folded>)>;

  Stage stage() const noexcept { return stage_; }
  // The job files of the data directory, measured as the writer begins.
  void attach(std::filesystem::path data_dir);
  void appended(std::uint64_t bytes) noexcept { journal_bytes_ += bytes; }
  // When a fold may begin; none while one runs or none is wanted.
  std::optional<std::chrono::steady_clock::time_point> due() const;
  // The last failure while the journal, unfolded, has grown past its limit.
  std::optional<ApiError> refusal() const;
  const std::optional<StartRestoration>& owed() const noexcept { return owed_; }
  const Observer& observer() const noexcept { return observer_; }
  void set_threshold(std::uint64_t bytes);
  void watch(Observer observer) { observer_ = std::move(observer); }

  // -> paused: the start could not write its jobs.json (`failure`); its
  // restoration is folded once there is room.
  void owe(const StartRestoration& restoration, const ApiError& failure);
  // -> running: the journal goes on in the segment after `segment`, and
  // the segments up to `segment` (the last line there `written`) are folded
  // on the fold's thread, which calls `done` with the outcome. -> paused
  // where the next segment, with the room it holds, cannot be made.
  void begin(JournalSegment& segment, std::uint64_t written, FoldSteps steps, Done done);
  // running -> finished, from the fold's thread.
  void finish(Result<Folded> folded);
  // finished -> waiting, or paused after a failure: the failure to tell,
  // the first of a run.
  std::optional<ApiError> settle();
  // Without the job file's lock: the thread is gone.
  void join();

 private:
  std::uint64_t threshold() const;
  bool wanted() const;
  void pause();

  Stage stage_ = Stage::waiting;
  std::filesystem::path data_dir_;
  // Bytes appended since the last fold, and the size of the last jobs.json.
  std::uint64_t journal_bytes_ = 0;
  std::uint64_t file_bytes_ = 0;
  std::optional<std::uint64_t> threshold_;
  Observer observer_;
  // The start's restoration, while no fold has written it.
  std::optional<StartRestoration> owed_;
  // The last fold's failure, told once, until a fold succeeds.
  std::optional<ApiError> failure_;
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds pause_{0};
  std::thread thread_;
  Result<Folded> outcome_ = Folded{};
  // The journal's bytes as the running fold began: what it takes away.
  std::uint64_t bytes_at_start_ = 0;
};

// Nobody waits for a fold: what it could not do goes to standard error.
void report_fold_failure(const ApiError& error);

}  // namespace tavrin::server
