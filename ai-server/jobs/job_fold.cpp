#include "ai-server/jobs/job_fold.hpp"

#include <algorithm>
#include <cstdio>

#include "ai-server/jobs/job_file_pauses.hpp"

namespace tavrin::server {

using Clock = std::chrono::steady_clock;

void JobFold::attach(std::filesystem::path data_dir) {
  data_dir_ = std::move(data_dir);
  file_bytes_ = jobs_file_size(data_dir_);
  journal_bytes_ = job_journal_size(data_dir_);
}

std::uint64_t JobFold::threshold() const {
  if (threshold_) return *threshold_;
  return std::max(fold_floor_bytes, fold_ratio * file_bytes_);
}

bool JobFold::wanted() const { return owed_ || (journal_bytes_ > 0 && journal_bytes_ >= threshold()); }

std::optional<Clock::time_point> JobFold::due() const {
  if (stage_ == Stage::running || stage_ == Stage::finished || !wanted()) return std::nullopt;
  return retry_at_;
}

std::optional<ApiError> JobFold::refusal() const {
  // Folds that fail leave the journal to grow: past its limit it takes no new job.
  if (failure_ && journal_bytes_ >= unfolded_limit * threshold()) return failure_;
  return std::nullopt;
}

void JobFold::set_threshold(std::uint64_t bytes) { threshold_ = std::max<std::uint64_t>(bytes, 1); }

void JobFold::pause() {
  pause_ = next_job_file_pause(pause_, longest_fold_pause);
  retry_at_ = Clock::now() + pause_;
  stage_ = Stage::paused;
}

void JobFold::owe(const StartRestoration& restoration, const ApiError& failure) {
  owed_ = restoration;
  failure_ = failure;
  pause_ = first_job_file_pause;
  retry_at_ = Clock::now() + pause_;
  stage_ = Stage::paused;
}

void JobFold::begin(JournalSegment& segment, std::uint64_t written, FoldSteps steps, Done done) {
  // The lines written from now on go into a segment of their own, which
  // this fold leaves; it is there, with room for what admitted jobs will
  // write, before the fold names it.
  const std::uint64_t through = segment.number();
  if (!segment.begin_next()) {
    pause();
    return;
  }
  bytes_at_start_ = journal_bytes_;
  stage_ = Stage::running;
  thread_ = std::thread([through, written, restoration = owed_, dir = data_dir_, steps = std::move(steps),
                         done = std::move(done)] { done(fold_job_journal(dir, through, written, restoration, steps)); });
}

void JobFold::finish(Result<Folded> folded) {
  outcome_ = std::move(folded);
  stage_ = Stage::finished;
}

std::optional<ApiError> JobFold::settle() {
  Result<Folded> folded = std::move(outcome_);
  if (folded) {
    file_bytes_ = folded->bytes;
    journal_bytes_ -= std::min(journal_bytes_, bytes_at_start_);
    owed_.reset();
    failure_.reset();
    pause_ = std::chrono::milliseconds(0);
    stage_ = Stage::waiting;
    return std::nullopt;
  }
  // Told once, until a fold succeeds again; tried again after a pause.
  const bool first = !failure_;
  failure_ = folded.error();
  pause();
  if (first) return failure_;
  return std::nullopt;
}

void JobFold::join() {
  if (thread_.joinable()) thread_.join();
}

void report_fold_failure(const ApiError& error) {
  const std::string line = "JOB_JOURNAL_FOLD_FAILED " + error.code + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace tavrin::server
