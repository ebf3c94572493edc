#include "ai-server/jobs/job_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

using Delivery = std::move_only_function<void(Result<void>)>;

// One job's latest line that waits to be written.
struct Entry {
  std::string id;
  std::string line;
  // The job's admission, whose record is not yet durable: were its write to
  // fail, the job is refused and nothing of it may be written later.
  bool first = false;
  // Written just before the line, and dropped with a refused admission: the
  // removal of the record the admission displaced.
  std::string before;
};

struct Waiter {
  std::uint64_t change = 0;
  Delivery deliver;
};

ApiError stopped_error() { return storage_unavailable_error(); }

}  // namespace

// The journal's writer. The shared-data lock is taken before `mutex_`, never
// after; the writer thread holds neither while it writes.
class JobFile {
 public:
  JobFile() = default;
  JobFile(const JobFile&) = delete;
  JobFile& operator=(const JobFile&) = delete;
  ~JobFile();

  // Under the shared-data lock, before any note: where the journal lies.
  void attach(const AppState& state);
  std::uint64_t note(std::string_view id, std::string line, bool first, std::string before = {});
  std::uint64_t last_change();
  void await(std::uint64_t change, Delivery deliver);
  std::optional<ApiError> forget(std::string_view id);
  JobFileState standing();
  Result<void> close();

 private:
  void run();
  // The writer thread's steps.
  Result<void> append(std::string_view bytes);
  void written(const std::vector<Entry>& batch, std::uint64_t through, std::size_t bytes);
  void refused(std::vector<Entry> batch, std::uint64_t through, const ApiError& error);
  void maybe_fold();
  void finish_fold();
  std::vector<Metadata> snapshot(bool every_job);
  void deliver(std::vector<Delivery> deliveries, const Result<void>& outcome);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable quiet_;
  std::vector<Entry> pending_;
  std::unordered_map<std::string, std::size_t> pending_at_;
  // Jobs whose admission could not be written, until their admitter has taken them out.
  std::unordered_map<std::string, ApiError> refused_;
  std::uint64_t noted_ = 0;
  std::uint64_t durable_ = 0;
  bool in_flight_ = false;
  std::vector<Waiter> waiters_;
  std::optional<ApiError> failure_;
  std::chrono::steady_clock::time_point unsaved_since_{};
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds pause_{0};
  bool stopping_ = false;
  bool closing_ = false;
  std::thread writer_;
  fs::path data_dir_;
  std::weak_ptr<Locked<SharedData>> shared_;

  // The writer thread's own.
  platform::UniqueFd segment_;
  std::uint64_t segment_number_ = 0;
  std::uint64_t segment_size_ = 0;
  // Bytes appended since the last fold, and the size of the last jobs.json.
  std::uint64_t journal_bytes_ = 0;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t fold_after_ = 0;
  std::thread fold_;
  struct FoldOutcome {
    std::mutex mutex;
    bool done = false;
    Result<std::uint64_t> bytes = 0;
  };
  std::shared_ptr<FoldOutcome> fold_outcome_;
  std::uint64_t bytes_at_fold_ = 0;
};

std::shared_ptr<JobFile> make_job_file() { return std::make_shared<JobFile>(); }

JobFile::~JobFile() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fold_.joinable()) fold_.join();
  std::vector<Delivery> left;
  for (Waiter& waiter : waiters_) left.push_back(std::move(waiter.deliver));
  waiters_.clear();
  deliver(std::move(left), std::unexpected(stopped_error()));
}

void JobFile::attach(const AppState& state) {
  std::lock_guard lock(mutex_);
  if (writer_.joinable() || stopping_) return;
  data_dir_ = state.data_dir();
  shared_ = state.shared;
  segment_number_ = next_job_journal_segment(data_dir_);
  file_bytes_ = jobs_file_size(data_dir_);
  fold_after_ = std::max(fold_floor_bytes, fold_ratio * file_bytes_);
  writer_ = std::thread([this] { run(); });
}

std::uint64_t JobFile::note(std::string_view id, std::string line, bool first, std::string before) {
  std::unique_lock lock(mutex_);
  const std::uint64_t change = ++noted_;
  if (refused_.contains(std::string(id))) return change;
  if (auto at = pending_at_.find(std::string(id)); at != pending_at_.end()) {
    Entry& entry = pending_[at->second];
    entry.line = std::move(line);
    entry.first = entry.first || first;
    entry.before += before;
  } else {
    pending_at_.emplace(std::string(id), pending_.size());
    pending_.push_back(Entry{std::string(id), std::move(line), first, std::move(before)});
  }
  lock.unlock();
  wake_.notify_one();
  return change;
}

std::uint64_t JobFile::last_change() {
  std::lock_guard lock(mutex_);
  return noted_;
}

void JobFile::await(std::uint64_t change, Delivery deliver) {
  std::unique_lock lock(mutex_);
  // Nothing left to write: every change noted so far is durable, or was
  // dropped with a refused admission.
  if (change <= durable_ || (pending_.empty() && !in_flight_)) {
    lock.unlock();
    deliver(Result<void>{});
    return;
  }
  if (stopping_) {
    lock.unlock();
    deliver(std::unexpected(stopped_error()));
    return;
  }
  waiters_.push_back(Waiter{change, std::move(deliver)});
}

std::optional<ApiError> JobFile::forget(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto at = refused_.find(std::string(id));
  if (at == refused_.end()) return std::nullopt;
  ApiError error = std::move(at->second);
  refused_.erase(at);
  return error;
}

JobFileState JobFile::standing() {
  std::lock_guard lock(mutex_);
  JobFileState state;
  state.unsaved_changes = pending_.size() + (in_flight_ ? 1 : 0);
  state.failure = failure_;
  state.unsaved_since = unsaved_since_;
  return state;
}

void JobFile::deliver(std::vector<Delivery> deliveries, const Result<void>& outcome) {
  for (Delivery& delivery : deliveries) delivery(outcome);
}

void JobFile::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    const bool paused = failure_ && std::chrono::steady_clock::now() < retry_at_ && !stopping_;
    if (pending_.empty() || paused) {
      quiet_.notify_all();
      if (stopping_ && pending_.empty()) break;
      if (paused)
        wake_.wait_until(lock, retry_at_);
      else
        wake_.wait(lock);
      continue;
    }
    std::vector<Entry> batch = std::move(pending_);
    pending_.clear();
    pending_at_.clear();
    const std::uint64_t through = noted_;
    in_flight_ = true;
    const bool last_try = stopping_;
    lock.unlock();

    std::string bytes;
    for (const Entry& entry : batch) bytes.append(entry.before).append(entry.line);
    auto appended = append(bytes);
    if (appended)
      written(batch, through, bytes.size());
    else
      refused(std::move(batch), through, appended.error());
    if (appended && !last_try) maybe_fold();
    lock.lock();
    if (last_try && !appended) {
      // Stopping: what could not be written stays unwritten.
      pending_.clear();
      pending_at_.clear();
    }
  }
  lock.unlock();
  finish_fold();
}

Result<void> JobFile::append(std::string_view bytes) {
  if (!segment_) {
    auto opened = open_job_journal_segment(data_dir_, segment_number_);
    if (!opened) return std::unexpected(opened.error());
    segment_ = std::move(*opened);
    segment_size_ = 0;
  }
  auto written = platform::write_all(segment_.get(), bytes);
  if (written && ::fdatasync(segment_.get()) != 0) written = std::unexpected(platform::last_error());
  if (!written) {
    // What did reach the file is taken back, so that nothing of this batch
    // is ever read; a segment that cannot be cut back takes no more lines.
    struct stat info {};
    const bool untouched = ::fstat(segment_.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) == segment_size_;
    if (!untouched &&
        (::ftruncate(segment_.get(), static_cast<off_t>(segment_size_)) != 0 || ::fdatasync(segment_.get()) != 0)) {
      segment_.reset();
      ++segment_number_;
    }
    return std::unexpected(storage_io_error(written.error()));
  }
  segment_size_ += bytes.size();
  return {};
}

void JobFile::written(const std::vector<Entry>& batch, std::uint64_t through, std::size_t bytes) {
  journal_bytes_ += bytes;
  // The admitted jobs may run now, and go into the next fold.
  if (auto shared = shared_.lock()) {
    std::lock_guard lock(shared->mutex);
    for (const Entry& entry : batch)
      if (entry.first)
        if (Job* job = find_job(shared->value.jobs, entry.id)) job->awaiting_record = false;
  }
  std::vector<Delivery> done;
  {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    durable_ = std::max(durable_, through);
    failure_.reset();
    pause_ = std::chrono::milliseconds(0);
    // With nothing left to write, a later change was dropped with a refused admission.
    std::erase_if(waiters_, [&](Waiter& waiter) {
      if (waiter.change > durable_ && !pending_.empty()) return false;
      done.push_back(std::move(waiter.deliver));
      return true;
    });
  }
  deliver(std::move(done), Result<void>{});
}

void JobFile::refused(std::vector<Entry> batch, std::uint64_t through, const ApiError& error) {
  std::vector<Delivery> failed;
  {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    bool unsaved = false;
    std::vector<Entry> retried;
    for (Entry& entry : batch) {
      if (entry.first) {
        refused_.insert_or_assign(entry.id, error);
        continue;
      }
      // A newer line of the same job waits already and says more.
      if (pending_at_.contains(entry.id)) continue;
      retried.push_back(std::move(entry));
      unsaved = true;
    }
    // The retried lines go before those noted meanwhile.
    std::vector<Entry> later = std::move(pending_);
    pending_ = std::move(retried);
    for (Entry& entry : later) {
      if (refused_.contains(entry.id)) continue;
      pending_.push_back(std::move(entry));
    }
    pending_at_.clear();
    for (std::size_t i = 0; i < pending_.size(); ++i) pending_at_[pending_[i].id] = i;
    unsaved = unsaved || !pending_.empty();
    const auto now = std::chrono::steady_clock::now();
    if (unsaved) {
      if (!failure_) unsaved_since_ = now;
      failure_ = error;
      pause_ = std::clamp(pause_ * 2, first_job_file_pause, longest_job_file_pause);
      retry_at_ = now + pause_;
    } else {
      // A refused admission alone leaves nothing unsaved: the next one tries afresh.
      failure_.reset();
      pause_ = std::chrono::milliseconds(0);
    }
    std::erase_if(waiters_, [&](Waiter& waiter) {
      if (waiter.change > through) return false;
      failed.push_back(std::move(waiter.deliver));
      return true;
    });
  }
  deliver(std::move(failed), std::unexpected(error));
}

std::vector<Metadata> JobFile::snapshot(bool every_job) {
  std::vector<Metadata> records;
  auto shared = shared_.lock();
  if (!shared) return records;
  std::lock_guard lock(shared->mutex);
  const JobTable& jobs = shared->value.jobs;
  records.reserve(jobs.size());
  for (const Job& job : jobs)
    if (every_job || !job.awaiting_record) records.push_back(job.metadata);
  return records;
}

void JobFile::finish_fold() {
  if (!fold_.joinable()) return;
  fold_.join();
  Result<std::uint64_t> bytes = std::move(fold_outcome_->bytes);
  fold_outcome_.reset();
  if (bytes) {
    file_bytes_ = *bytes;
    journal_bytes_ -= std::min(journal_bytes_, bytes_at_fold_);
    fold_after_ = std::max(fold_floor_bytes, fold_ratio * file_bytes_);
  } else {
    // Tried again once the journal has grown some more.
    fold_after_ = journal_bytes_ + fold_floor_bytes;
  }
}

void JobFile::maybe_fold() {
  if (fold_outcome_) {
    bool done = false;
    {
      std::lock_guard lock(fold_outcome_->mutex);
      done = fold_outcome_->done;
    }
    if (!done) return;
    finish_fold();
  }
  if (journal_bytes_ < fold_after_) return;
  // Every line written so far is in the table the snapshot takes; the next
  // lines go into a segment of their own, which the fold leaves.
  std::vector<Metadata> records = snapshot(false);
  const std::uint64_t folded = segment_number_;
  segment_.reset();
  ++segment_number_;
  bytes_at_fold_ = journal_bytes_;
  fold_outcome_ = std::make_shared<FoldOutcome>();
  fold_ = std::thread([outcome = fold_outcome_, dir = data_dir_, records = std::move(records), folded] {
    Result<std::uint64_t> bytes = write_jobs_records(dir, records);
    if (bytes)
      if (auto removed = remove_job_journal(dir, folded); !removed) bytes = std::unexpected(removed.error());
    std::lock_guard lock(outcome->mutex);
    outcome->bytes = std::move(bytes);
    outcome->done = true;
  });
}

Result<void> JobFile::close() {
  {
    std::unique_lock lock(mutex_);
    if (!writer_.joinable()) return {};
    closing_ = true;
    // What was noted is written, or given up after its first failed try.
    quiet_.wait(lock, [&] { return (pending_.empty() || failure_) && !in_flight_; });
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  finish_fold();
  std::vector<Metadata> records = snapshot(false);
  auto bytes = write_jobs_records(data_dir_, records);
  if (!bytes) return std::unexpected(bytes.error());
  return remove_job_journal(data_dir_, segment_number_);
}

namespace {

JobFile& job_file(const AppState& state) { return *state.job_file; }

}  // namespace

void note_job_changed(const AppState& state, const Job& job) {
  std::string line;
  append_job_entry(line, job.metadata);
  job_file(state).attach(state);
  job_file(state).note(job.metadata.id, std::move(line), job.awaiting_record);
}

void note_job_removed(const AppState& state, std::string_view id) {
  std::string line;
  append_removal_entry(line, id);
  job_file(state).attach(state);
  job_file(state).note(id, std::move(line), false);
}

std::uint64_t note_job_admitted(const AppState& state, Job& job, std::optional<std::string_view> displaced) {
  job.awaiting_record = true;
  std::string line;
  append_job_entry(line, job.metadata);
  std::string before;
  if (displaced) append_removal_entry(before, *displaced);
  job_file(state).attach(state);
  return job_file(state).note(job.metadata.id, std::move(line), true, std::move(before));
}

std::uint64_t last_job_change(const AppState& state) { return job_file(state).last_change(); }

boost::asio::awaitable<Result<void>> job_changes_durable(const AppState& state, std::uint64_t change) {
  std::shared_ptr<JobFile> file = state.job_file;
  auto initiate = [file, change](auto handler) {
    file->await(change, platform::remote_completion<Result<void>>(std::move(handler)));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Result<void>)>(
      std::move(initiate), boost::asio::use_awaitable);
}

std::optional<ApiError> forget_refused_job(const AppState& state, std::string_view id) {
  return job_file(state).forget(id);
}

JobFileState job_file_state(const AppState& state) { return job_file(state).standing(); }

void expire_results_noting_changes(const AppState& state, std::uint64_t now) {
  JobTable& jobs = state.shared->value.jobs;
  for (const std::string& id : expire_job_results(jobs, now, state.shared->value.settings->result_retention_seconds))
    if (const Job* job = find_job(jobs, id)) note_job_changed(state, *job);
}

ApiError job_file_error(const ApiError& failure) {
  if (failure.status == 507) return failure;
  return ApiError{"STORAGE_UNAVAILABLE", 503};
}

std::optional<ApiError> job_file_refusal(const AppState& state) {
  const auto failure = job_file(state).standing().failure;
  if (!failure) return std::nullopt;
  return job_file_error(*failure);
}

Result<void> close_job_file(const AppState& state) { return job_file(state).close(); }

}  // namespace tavrin::server
