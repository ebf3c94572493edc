#include "ai-server/jobs/job_journal_writer.hpp"

#include <algorithm>
#include <cstdio>

#include "ai-core/config/settings.hpp"
#include "ai-core/jobs/job_journal.hpp"
#include "ai-server/jobs/job_file_pauses.hpp"
#include "ai-server/startup/diagnostics.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A job's later line takes the place of the one that waits, keeping the
// marks of its admission and the removals to write before it.
void join_later(JobJournalEntry& kept, JobJournalEntry later) {
  kept.body = std::move(later.body);
  kept.first = kept.first || later.first;
  kept.chat = kept.chat || later.chat;
  kept.settles = later.settles;
  kept.before.insert(kept.before.end(), later.before.begin(), later.before.end());
}

// The room an admitted job's later lines may take: as many lines as a job
// writes after its admission (taken up, running, ended, had), each as long
// as its admission's and an execution more.
std::uint64_t later_lines_room(const JobJournalEntry& entry) { return 4 * (entry.body.size() + 512); }

}  // namespace

// ---------------------------------------------------------------- the queue

std::uint64_t JobJournalWriter::note(JobJournalEntry entry) {
  const std::uint64_t change = ++noted_;
  if (stage_ == Stage::closed) {
    // Never to be written: an admission is refused as a failed write refuses it.
    if (entry.first && !entry.chat) refused_.insert_or_assign(entry.id, journal_stopped_error());
    return change;
  }
  const bool unrecorded = unrecorded_.contains(entry.id);
  if (unrecorded && entry.removal) unrecorded_.erase(entry.id);
  if (refused_.contains(entry.id) || unrecorded) {
    // Dropped: with nothing else to write, every change so far is settled.
    if (pending_.empty() && stage_ != Stage::writing && !stopping_) durable_ = noted_;
    return change;
  }
  if (auto at = pending_at_.find(entry.id); at != pending_at_.end()) {
    join_later(pending_[at->second], std::move(entry));
  } else {
    pending_at_.emplace(entry.id, pending_.size());
    pending_.push_back(std::move(entry));
  }
  return change;
}

std::optional<Result<void>> JobJournalWriter::await(std::uint64_t change, JobJournalDelivery& deliver) {
  if (change <= durable_) return Result<void>{};
  if (stage_ == Stage::closed) return std::unexpected(journal_stopped_error());
  waiters_.push_back(Waiter{change, std::move(deliver)});
  return std::nullopt;
}

bool JobJournalWriter::refused(std::string_view id) const { return refused_.contains(std::string(id)); }

std::optional<ApiError> JobJournalWriter::forget(std::string_view id) {
  auto at = refused_.find(std::string(id));
  if (at == refused_.end()) return std::nullopt;
  ApiError error = std::move(at->second);
  refused_.erase(at);
  return error;
}

JobFileState JobJournalWriter::standing() const {
  JobFileState state;
  state.unsaved_changes = pending_.size() + (stage_ == Stage::writing ? 1 : 0);
  state.failure = failure_;
  state.unsaved_since = unsaved_since_;
  return state;
}

bool JobJournalWriter::batch_due(Clock::time_point now) const {
  if (pending_.empty()) return false;
  return stage_ != Stage::paused || now >= retry_at_ || stopping_;
}

std::optional<Clock::time_point> JobJournalWriter::retry_at() const {
  if (stage_ != Stage::paused) return std::nullopt;
  return retry_at_;
}

bool JobJournalWriter::quiet() const {
  return (pending_.empty() || failure_) && stage_ != Stage::writing;
}

JobJournalWriter::Batch JobJournalWriter::take_batch() {
  Batch batch{std::move(pending_), noted_, stopping_};
  pending_.clear();
  pending_at_.clear();
  stage_ = Stage::writing;
  return batch;
}

void JobJournalWriter::refuse(const JobJournalEntry& entry, const ApiError& error) {
  if (entry.chat)
    unrecorded_.insert(entry.id);
  else
    refused_.insert_or_assign(entry.id, error);
}

void JobJournalWriter::set_aside(std::span<const JobJournalEntry> entries, const ApiError& error) {
  for (const JobJournalEntry& entry : entries) refuse(entry, error);
}

JobJournalDeliveries JobJournalWriter::written(const Batch& batch, bool& resumed) {
  stage_ = Stage::idle;
  resumed = std::exchange(failing_told_, false);
  // With nothing left to write, every later change was dropped with a refused admission.
  durable_ = pending_.empty() ? noted_ : std::max(durable_, batch.through);
  failure_.reset();
  pause_ = std::chrono::milliseconds(0);
  JobJournalDeliveries done;
  take_waiters(done, durable_);
  return done;
}

JobJournalWriter::Failed JobJournalWriter::failed(Batch batch, const JournalWriteFailure& failure) {
  Failed out;
  out.first = !std::exchange(failing_told_, true);
  // Admissions are refused only when nothing of them can be read. A batch
  // in doubt is written again whole, through every later failure, and its
  // jobs are kept once it is; their admitters are answered now, and find
  // them not refused.
  for (JobJournalEntry& entry : batch.entries) entry.in_doubt = entry.in_doubt || failure.in_doubt;
  std::erase_if(batch.entries, [&](const JobJournalEntry& entry) {
    const bool refuse_it = entry.first && !entry.in_doubt;
    if (refuse_it) refuse(entry, failure.error);
    return refuse_it;
  });
  requeue(std::move(batch.entries));
  const auto now = Clock::now();
  if (!pending_.empty()) {
    if (!failure_) unsaved_since_ = now;
    failure_ = failure.error;
    pause_ = next_job_file_pause(pause_, longest_job_file_pause);
    retry_at_ = now + pause_;
    stage_ = Stage::paused;
  } else {
    // A refused admission alone leaves nothing unsaved: the next one tries afresh.
    failure_.reset();
    pause_ = std::chrono::milliseconds(0);
    stage_ = Stage::idle;
  }
  take_waiters(out.failing, batch.through);
  if (pending_.empty()) {
    durable_ = noted_;
    take_waiters(out.settled, durable_);
  }
  return out;
}

JobJournalDeliveries JobJournalWriter::give_up() {
  // Stopping: what could not be written stays unwritten. An admission in
  // doubt stays so (its admitter was told); any other is refused.
  for (const JobJournalEntry& entry : pending_)
    if (entry.first && !entry.in_doubt) refuse(entry, journal_stopped_error());
  pending_.clear();
  pending_at_.clear();
  JobJournalDeliveries out;
  take_waiters(out, noted_);
  return out;
}

JobJournalDeliveries JobJournalWriter::all_waiters() {
  JobJournalDeliveries out;
  for (Waiter& waiter : waiters_) out.push_back(std::move(waiter.deliver));
  waiters_.clear();
  return out;
}

void JobJournalWriter::requeue(std::vector<JobJournalEntry> earlier) {
  // The lines tried go before those noted meanwhile; a job's later line
  // takes its place there, keeping the mark of its admission.
  std::vector<JobJournalEntry> later = std::move(pending_);
  pending_ = std::move(earlier);
  pending_at_.clear();
  for (std::size_t i = 0; i < pending_.size(); ++i) pending_at_[pending_[i].id] = i;
  for (JobJournalEntry& entry : later) {
    if (refused_.contains(entry.id) || unrecorded_.contains(entry.id)) continue;
    if (auto at = pending_at_.find(entry.id); at != pending_at_.end()) {
      join_later(pending_[at->second], std::move(entry));
      continue;
    }
    pending_at_.emplace(entry.id, pending_.size());
    pending_.push_back(std::move(entry));
  }
}

void JobJournalWriter::take_waiters(JobJournalDeliveries& out, std::uint64_t through) {
  std::erase_if(waiters_, [&](Waiter& waiter) {
    if (waiter.change > through) return false;
    out.push_back(std::move(waiter.deliver));
    return true;
  });
}

// ---------------------------------------------------------------- the writer thread

void JobJournalWriter::begin(fs::path data_dir, std::uint64_t segment, std::uint64_t next_line) {
  segment_.begin(std::move(data_dir), segment);
  next_line_ = next_line;
}

JobJournalWriter::Room JobJournalWriter::keep_room(Batch& batch) {
  Room room;
  std::uint64_t lines = 0;
  std::uint64_t fresh = 0;
  for (const JobJournalEntry& entry : batch.entries) {
    for (const std::string& removal : entry.before) lines += removal.size() + 64;
    lines += entry.body.size() + 64;
    if (entry.first && !segment_.promised(entry.id)) fresh += later_lines_room(entry);
  }
  if (fresh == 0) return room;
  const auto no_room = segment_.make_room(lines + fresh);
  if (!no_room) {
    // Room again after a refusal: told once, as a write that succeeds again is.
    room.tell_resumed = std::exchange(room_refused_, false);
    return room;
  }
  // No room for what the new jobs will write later: their admissions go,
  // and the lines of the jobs admitted before take the room kept for them.
  room.failure = JournalWriteFailure{storage_io_error(*no_room), false, segment_.path(), *no_room};
  std::erase_if(batch.entries, [&](JobJournalEntry& entry) {
    if (!entry.first || entry.in_doubt || segment_.promised(entry.id)) return false;
    room.refused.push_back(std::move(entry));
    return true;
  });
  room.tell_refusal = !std::exchange(room_refused_, true);
  return room;
}

std::expected<std::size_t, JournalWriteFailure> JobJournalWriter::append(const Batch& batch) {
  std::string bytes;
  std::uint64_t line = next_line_;
  for (const JobJournalEntry& entry : batch.entries) {
    for (const std::string& removal : entry.before) append_journal_line(bytes, line++, removal);
    append_journal_line(bytes, line++, entry.body);
  }
  if (bytes.empty()) return 0;
  // A batch that fails is written again, in this segment or the next, from the same place.
  if (auto appended = segment_.append(bytes); !appended) return std::unexpected(appended.error());
  next_line_ = line;
  return bytes.size();
}

void JobJournalWriter::settle_room(const Batch& batch) {
  for (const JobJournalEntry& entry : batch.entries) {
    if (entry.first && !entry.settles) segment_.promise(entry.id, later_lines_room(entry));
    if (entry.settles) segment_.release(entry.id);
  }
}

// ---------------------------------------------------------------- reports

ApiError journal_stopped_error() { return storage_unavailable_error(); }

void report_journal_write_failure(const fs::path& data_dir, const std::shared_ptr<const Settings>& settings,
                                  std::uint64_t now, const JournalWriteFailure& failure) {
  const std::string detail = failure.file.string() + ": " + failure.cause.message();
  const std::string line = "JOB_FILE_WRITE_FAILED " + failure.error.code + " " + detail + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (settings && settings->diagnostic_logs)
    append_diagnostic_event(data_dir, now, "job_file_write_failed", {}, {}, failure.error.code, detail);
}

void report_journal_write_resumed(const fs::path& data_dir, const std::shared_ptr<const Settings>& settings,
                                  std::uint64_t now, const fs::path& file) {
  const std::string line = "JOB_FILE_WRITE_RESUMED " + file.string() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (settings && settings->diagnostic_logs)
    append_diagnostic_event(data_dir, now, "job_file_write_resumed", {}, {}, {}, file.string());
}

}  // namespace tavrin::server
