/*
 * Keeps the journal's mark in step with two sources: the lines reported written, and the steps of
 * a fold. Reported lines only raise the last durable line and set a due time; a later write() then
 * covers the whole batch with one file write. A fold instead writes the mark at once through the
 * callbacks built here. Both paths share one mutex, held across the file write, so the mark in
 * memory and the one on disk change together.
 */
#include "ai-server/jobs/job_file_mark.hpp"

#include <algorithm>

namespace tavrin::server {

namespace {

using Clock = std::chrono::steady_clock;

// The mark says what was written at most this long after it was.
constexpr std::chrono::milliseconds mark_interval{1000};

}  // namespace

void JobFileMark::begin(const std::optional<JobJournalMark>& mark, std::uint64_t last_line) {
  std::lock_guard lock(mutex_);
  mark_ = mark;
  written_line_ = last_line;
}

void JobFileMark::locate(std::filesystem::path data_dir) {
  std::lock_guard lock(mutex_);
  data_dir_ = std::move(data_dir);
}

JobFileMark::Standing JobFileMark::standing_now() const {
  if (!mark_) return Standing::absent;
  return mark_->written >= written_line_ ? Standing::current : Standing::behind;
}

JobFileMark::Standing JobFileMark::standing() {
  std::lock_guard lock(mutex_);
  return standing_now();
}

std::optional<Clock::time_point> JobFileMark::due() {
  std::lock_guard lock(mutex_);
  if (standing_now() != Standing::behind) return std::nullopt;
  return due_;
}

void JobFileMark::lines_written(std::uint64_t line) {
  std::lock_guard lock(mutex_);
  if (line <= written_line_) return;
  const bool was_behind = standing_now() == Standing::behind;
  // The due time left by the last write() still counts: with a mark written at 0 ms, a line at 100
  // ms is due at 1000, not 350, while one at 5000 is due at 5250.
  written_line_ = line;
  // The first line after a quiet time is marked a moment later, with those after it.
  if (!was_behind) due_ = std::max(due_, Clock::now() + mark_interval / 4);
}

void JobFileMark::write() {
  std::lock_guard lock(mutex_);
  if (standing_now() != Standing::behind) return;
  JobJournalMark next = *mark_;
  next.written = written_line_;
  // A mark that cannot be written says less than it could, never more.
  if (write_job_journal_mark(data_dir_, next)) mark_ = next;
  // Moved on after a failure too, so a failing disk is tried once an interval and not in a tight
  // loop.
  due_ = Clock::now() + mark_interval;
}

void JobFileMark::put(const JobJournalMark& next) {
  // Without it the files could not be judged by the mark: it goes.
  mark_ = write_job_journal_mark(data_dir_, next) ? std::optional(next) : std::nullopt;
  if (!mark_) (void)write_job_journal_mark(data_dir_, std::nullopt);
}

void JobFileMark::fold_replacing(std::uint64_t records, std::uint64_t folded, std::uint64_t segment) {
  std::lock_guard lock(mutex_);
  if (!mark_) return;
  JobJournalMark next = *mark_;
  next.next_records = records;
  next.next_folded = folded;
  next.segment = segment;
  next.written = std::max(written_line_, next.written);
  put(next);
}

void JobFileMark::fold_replaced(std::uint64_t records, std::uint64_t folded, std::uint64_t segment) {
  std::lock_guard lock(mutex_);
  // Folded lines are in jobs.json, so they count as durable even where the last reported line is
  // lower: reported 90, folded 100 gives 100.
  put(JobJournalMark{records, folded, std::nullopt, std::nullopt, segment, std::max(written_line_, folded)});
}

FoldSteps JobFileMark::fold_steps(std::uint64_t segment, std::function<void(std::string_view step)> observer) {
  FoldSteps steps;
  steps.replacing = [this, segment](std::uint64_t records, std::uint64_t folded) {
    fold_replacing(records, folded, segment);
  };
  // The callbacks hold a bare pointer to this object, which must outlive the fold. The observer is
  // called after the lock is released.
  steps.replaced = [this, segment, observer = std::move(observer)](std::uint64_t records, std::uint64_t folded) {
    fold_replaced(records, folded, segment);
    if (observer) observer("jobs-folded");
  };
  return steps;
}

FoldSteps JobFileMark::unnamed_fold_steps(std::function<void(std::string_view step)> observer) {
  {
    std::lock_guard lock(mutex_);
    mark_.reset();
    (void)write_job_journal_mark(data_dir_, std::nullopt);
  }
  FoldSteps steps;
  steps.replaced = [observer = std::move(observer)](std::uint64_t, std::uint64_t) {
    if (observer) observer("jobs-folded");
  };
  return steps;
}

}  // namespace tavrin::server
