#include "ai-server/jobs/job_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/diagnostics.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Delivery = std::move_only_function<void(Result<void>)>;
using StepObserver = std::function<void(std::string_view)>;

// The mark says what was written at most this long after it was.
constexpr std::chrono::milliseconds mark_interval{1000};
// Room is set aside in steps of this much, so that most writes take none.
constexpr std::uint64_t room_step = 64 * 1024;

// One job's latest line that waits to be written.
struct Entry {
  std::string id;
  std::string body;
  // The job's admission, whose record is not yet durable: were its write to
  // fail, the job is refused and nothing of it may be written later.
  bool first = false;
  // The admission of a chat, which keeps nothing for later: never refused,
  // and where its line cannot be written, nothing of the job is.
  bool chat = false;
  // The line shows the job ended, or gone from the table: nothing more of
  // it needs the room set aside for it.
  bool settles = false;
  bool removal = false;
  // Written just before the line, and dropped with a refused admission: the
  // removals of the records the admission displaced.
  std::vector<std::string> before;
  // A write that held it failed and could not be taken back, so that a
  // start may read its line: it is written again however often a write
  // fails, and never refused.
  bool in_doubt = false;
};

// A job's later line takes the place of the one that waits, keeping the
// marks of its admission and the removals to write before it.
void join_later(Entry& kept, Entry later) {
  kept.body = std::move(later.body);
  kept.first = kept.first || later.first;
  kept.chat = kept.chat || later.chat;
  kept.settles = later.settles;
  kept.before.insert(kept.before.end(), later.before.begin(), later.before.end());
}

struct Waiter {
  std::uint64_t change = 0;
  Delivery deliver;
};

// A batch that could not be written. In doubt: its bytes could not be taken
// back from the segment, so that a start may read them.
struct WriteFailure {
  ApiError error;
  bool in_doubt = false;
  // What failed, for the error output and the diagnostic log.
  fs::path file;
  std::error_code cause;
};

ApiError stopped_error() { return storage_unavailable_error(); }

std::chrono::milliseconds next_pause(std::chrono::milliseconds pause, std::chrono::milliseconds longest) {
  return std::clamp(pause * 2, first_job_file_pause, longest);
}

// The room an admitted job's later lines may take: as many lines as a job
// writes after its admission (taken up, running, ended, had), each as long
// as its admission's and an execution more.
std::uint64_t later_lines_room(const Entry& entry) { return 4 * (entry.body.size() + 512); }

// Nobody waits for a fold: what it could not do goes to standard error.
void report_fold_failure(const ApiError& error) {
  const std::string line = "JOB_JOURNAL_FOLD_FAILED " + error.code + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The first failed write of a run of failures, and the first write that
// succeeds after it, are told on standard error and in the diagnostic log:
// one line each, never one per request.
void report_write_failure(const fs::path& data_dir, const std::shared_ptr<const Settings>& settings,
                          std::uint64_t now, const WriteFailure& failure) {
  const std::string detail = failure.file.string() + ": " + failure.cause.message();
  const std::string line = "JOB_FILE_WRITE_FAILED " + failure.error.code + " " + detail + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (settings && settings->diagnostic_logs)
    append_diagnostic_event(data_dir, now, "job_file_write_failed", {}, {}, failure.error.code, detail);
}

void report_write_resumed(const fs::path& data_dir, const std::shared_ptr<const Settings>& settings,
                          std::uint64_t now, const fs::path& file) {
  const std::string line = "JOB_FILE_WRITE_RESUMED " + file.string() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (settings && settings->diagnostic_logs)
    append_diagnostic_event(data_dir, now, "job_file_write_resumed", {}, {}, {}, file.string());
}

}  // namespace

// The journal's writer. The shared-data lock is taken before `mutex_`, never
// after; the writer thread holds neither while it writes, and the fold
// thread neither while it folds. `mark_mutex_` is taken alone.
class JobFile {
 public:
  JobFile() = default;
  JobFile(const JobFile&) = delete;
  JobFile& operator=(const JobFile&) = delete;
  ~JobFile();

  void begin(const JournalStart& start);
  // Under the shared-data lock, before any note: where the journal lies.
  void attach(const AppState& state);
  std::uint64_t note(Entry entry);
  std::uint64_t last_change();
  void await(std::uint64_t change, Delivery deliver);
  bool refused(std::string_view id);
  std::optional<ApiError> forget(std::string_view id);
  JobFileState standing();
  std::optional<ApiError> refusal();
  void owe_fold(const StartRestoration& restoration, const ApiError& failure);
  void set_fold_threshold(std::uint64_t bytes);
  void watch(StepObserver observer);
  Result<void> close();

 private:
  void run();
  // The writer thread's steps; those that take `lock` are entered holding it.
  void write_batch(std::unique_lock<std::mutex>& lock);
  std::expected<void, WriteFailure> append(std::string_view bytes);
  std::expected<void, WriteFailure> open_segment();
  // Nothing, or the system's error where the room cannot be set aside.
  std::optional<std::error_code> make_room(std::uint64_t bytes);
  void leave_segment();
  void keep_room(std::vector<Entry>& batch);
  void written(const std::vector<Entry>& batch, std::uint64_t through, std::size_t bytes);
  void failed(std::vector<Entry> batch, std::uint64_t through, const WriteFailure& failure);
  void set_aside(const Entry& entry, const ApiError& error);
  void requeue(std::vector<Entry> earlier);
  void give_up(std::vector<Delivery>& out);
  void take_waiters(std::vector<Delivery>& out, std::uint64_t through);
  std::uint64_t fold_after() const;
  bool fold_wanted() const;
  bool begin_fold();
  void settle_fold(std::unique_lock<std::mutex>& lock);
  void deliver(std::vector<Delivery> deliveries, const Result<void>& outcome);
  // The settings as they stand, for the diagnostic log; none once the state has gone.
  std::shared_ptr<const Settings> settings_now() const;
  // The mark: the last line durable, each step of a fold.
  void mark_written(std::uint64_t line);
  void write_mark_now();
  FoldSteps fold_steps(std::uint64_t live, const StepObserver& observer);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable quiet_;
  std::vector<Entry> pending_;
  std::unordered_map<std::string, std::size_t> pending_at_;
  // Jobs whose admission could not be written, until their admitter has taken them out.
  std::unordered_map<std::string, ApiError> refused_;
  // Chats whose admission could not be written: nothing of them is, until they leave the table.
  std::unordered_set<std::string> unrecorded_;
  std::uint64_t noted_ = 0;
  // Every change up to this one is written, or was dropped with a refused admission.
  std::uint64_t durable_ = 0;
  bool in_flight_ = false;
  // Stopped: the writer has gone, and what is noted now is never written.
  bool closed_ = false;
  std::vector<Waiter> waiters_;
  std::optional<ApiError> failure_;
  // A write failed and none has succeeded since: the run of failures was told.
  bool failing_told_ = false;
  Clock::time_point unsaved_since_{};
  Clock::time_point retry_at_{};
  std::chrono::milliseconds pause_{0};
  bool stopping_ = false;
  bool marked_at_stop_ = false;
  std::thread writer_;
  fs::path data_dir_;
  std::weak_ptr<Locked<SharedData>> shared_;
  std::weak_ptr<platform::WakeSignal> job_wake_;
  UnixClock clock_ = system_unix_seconds;
  std::optional<JournalStart> start_;

  // The folds. Bytes appended since the last fold, and the size of the last jobs.json.
  std::uint64_t journal_bytes_ = 0;
  std::uint64_t file_bytes_ = 0;
  std::optional<std::uint64_t> fold_threshold_;
  StepObserver observer_;
  // The start's restoration, while no fold has written it.
  std::optional<StartRestoration> owed_;
  // The last fold's failure, reported once, until a fold succeeds.
  std::optional<ApiError> fold_failure_;
  Clock::time_point fold_retry_at_{};
  std::chrono::milliseconds fold_pause_{0};
  std::thread fold_;
  bool folding_ = false;
  bool fold_done_ = false;
  Result<Folded> fold_result_ = Folded{};
  std::uint64_t bytes_at_fold_ = 0;

  // The mark and the last line durable, which the writer and the fold thread both write.
  std::mutex mark_mutex_;
  std::optional<JobJournalMark> mark_;
  std::uint64_t written_line_ = 0;
  Clock::time_point mark_due_{};

  // The writer thread's own.
  platform::UniqueFd segment_;
  std::uint64_t segment_number_ = 0;
  std::uint64_t segment_size_ = 0;
  std::uint64_t next_line_ = 1;
  // Room set aside in the segment past its end (allocated, never counted in
  // its size), and how much of it the lines of admitted jobs may still take.
  std::uint64_t allocated_ = 0;
  std::uint64_t promised_ = 0;
  std::unordered_map<std::string, std::uint64_t> promises_;
  // The file system sets room aside at all.
  bool sets_room_aside_ = true;
  // Admissions were refused for want of room, and that was told.
  bool room_refused_ = false;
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

void JobFile::begin(const JournalStart& start) {
  std::lock_guard lock(mutex_);
  if (writer_.joinable()) return;
  start_ = start;
  std::lock_guard marking(mark_mutex_);
  mark_ = start.mark;
  written_line_ = start.last_line;
}

void JobFile::attach(const AppState& state) {
  std::lock_guard lock(mutex_);
  if (writer_.joinable() || stopping_) return;
  data_dir_ = state.data_dir();
  shared_ = state.shared;
  job_wake_ = state.job_wake;
  clock_ = state.clock;
  segment_number_ = start_ ? start_->segment : next_job_journal_segment(data_dir_);
  next_line_ = start_ ? start_->last_line + 1 : 1;
  file_bytes_ = jobs_file_size(data_dir_);
  journal_bytes_ = job_journal_size(data_dir_);
  writer_ = std::thread([this] { run(); });
}

std::uint64_t JobFile::note(Entry entry) {
  std::unique_lock lock(mutex_);
  const std::uint64_t change = ++noted_;
  if (closed_) {
    // Never to be written: an admission is refused as a failed write refuses it.
    if (entry.first && !entry.chat) refused_.insert_or_assign(entry.id, stopped_error());
    return change;
  }
  const bool unrecorded = unrecorded_.contains(entry.id);
  if (unrecorded && entry.removal) unrecorded_.erase(entry.id);
  if (refused_.contains(entry.id) || unrecorded) {
    // Dropped: with nothing else to write, every change so far is settled.
    if (pending_.empty() && !in_flight_ && !stopping_) durable_ = noted_;
    return change;
  }
  if (auto at = pending_at_.find(entry.id); at != pending_at_.end()) {
    join_later(pending_[at->second], std::move(entry));
  } else {
    pending_at_.emplace(entry.id, pending_.size());
    pending_.push_back(std::move(entry));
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
  if (change <= durable_) {
    lock.unlock();
    deliver(Result<void>{});
    return;
  }
  if (closed_) {
    lock.unlock();
    deliver(std::unexpected(stopped_error()));
    return;
  }
  waiters_.push_back(Waiter{change, std::move(deliver)});
}

bool JobFile::refused(std::string_view id) {
  std::lock_guard lock(mutex_);
  return refused_.contains(std::string(id));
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

std::optional<ApiError> JobFile::refusal() {
  std::lock_guard lock(mutex_);
  if (failure_) return failure_;
  // Folds that fail leave the journal to grow: past its limit it takes no new job.
  if (fold_failure_ && journal_bytes_ >= unfolded_limit * fold_after()) return fold_failure_;
  return std::nullopt;
}

void JobFile::owe_fold(const StartRestoration& restoration, const ApiError& failure) {
  {
    std::lock_guard lock(mutex_);
    owed_ = restoration;
    fold_failure_ = failure;
    fold_pause_ = first_job_file_pause;
    fold_retry_at_ = Clock::now() + fold_pause_;
  }
  report_fold_failure(failure);
  wake_.notify_one();
}

void JobFile::set_fold_threshold(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    fold_threshold_ = std::max<std::uint64_t>(bytes, 1);
  }
  wake_.notify_one();
}

void JobFile::watch(StepObserver observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void JobFile::deliver(std::vector<Delivery> deliveries, const Result<void>& outcome) {
  for (Delivery& delivery : deliveries) delivery(outcome);
}

void JobFile::take_waiters(std::vector<Delivery>& out, std::uint64_t through) {
  std::erase_if(waiters_, [&](Waiter& waiter) {
    if (waiter.change > through) return false;
    out.push_back(std::move(waiter.deliver));
    return true;
  });
}

void JobFile::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (fold_done_) {
      settle_fold(lock);
      continue;
    }
    const auto now = Clock::now();
    const bool paused = failure_ && now < retry_at_ && !stopping_;
    if (!pending_.empty() && !paused) {
      write_batch(lock);
      continue;
    }
    const bool fold_waits = !stopping_ && !folding_ && fold_wanted();
    if (fold_waits && now >= fold_retry_at_) {
      if (!begin_fold()) {
        // No room for the segment the journal would go on in: later.
        fold_pause_ = next_pause(fold_pause_, longest_fold_pause);
        fold_retry_at_ = now + fold_pause_;
      }
      continue;
    }
    // The mark a moment after the lines, and once more at the stop, whether
    // or not that last write succeeds.
    std::optional<Clock::time_point> mark_at;
    if (!(stopping_ && marked_at_stop_)) {
      std::lock_guard marking(mark_mutex_);
      if (mark_ && mark_->written < written_line_) mark_at = mark_due_;
    }
    if (mark_at && (now >= *mark_at || stopping_)) {
      marked_at_stop_ = stopping_;
      lock.unlock();
      write_mark_now();
      lock.lock();
      continue;
    }
    quiet_.notify_all();
    if (stopping_ && pending_.empty()) {
      closed_ = true;
      break;
    }
    auto until = Clock::time_point::max();
    if (paused) until = retry_at_;
    if (fold_waits) until = std::min(until, fold_retry_at_);
    if (mark_at) until = std::min(until, *mark_at);
    if (until == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, until);
  }
}

void JobFile::write_batch(std::unique_lock<std::mutex>& lock) {
  std::vector<Entry> batch = std::move(pending_);
  pending_.clear();
  pending_at_.clear();
  const std::uint64_t through = noted_;
  in_flight_ = true;
  const bool last_try = stopping_;
  lock.unlock();

  keep_room(batch);
  std::string bytes;
  const std::uint64_t first_line = next_line_;
  std::uint64_t line = first_line;
  for (const Entry& entry : batch) {
    for (const std::string& removal : entry.before) append_journal_line(bytes, line++, removal);
    append_journal_line(bytes, line++, entry.body);
  }
  auto appended = bytes.empty() ? std::expected<void, WriteFailure>() : append(bytes);
  if (appended) {
    next_line_ = line;
    written(batch, through, bytes.size());
  } else {
    // Written again, in this segment or the next, from the same place.
    next_line_ = first_line;
    failed(std::move(batch), through, appended.error());
  }
  lock.lock();
  if (last_try && !appended) {
    std::vector<Delivery> left;
    give_up(left);
    lock.unlock();
    deliver(std::move(left), std::unexpected(stopped_error()));
    lock.lock();
  }
}

void JobFile::keep_room(std::vector<Entry>& entries) {
  std::uint64_t lines = 0;
  std::uint64_t fresh = 0;
  for (const Entry& entry : entries) {
    for (const std::string& removal : entry.before) lines += removal.size() + 64;
    lines += entry.body.size() + 64;
    if (entry.first && !promises_.contains(entry.id)) fresh += later_lines_room(entry);
  }
  if (fresh == 0) return;
  const auto no_room = make_room(lines + fresh);
  const fs::path file = job_journal_segment_path(data_dir_, segment_number_);
  if (!no_room) {
    // Room again after a refusal: told once, as a write that succeeds again is.
    if (std::exchange(room_refused_, false)) report_write_resumed(data_dir_, settings_now(), clock_(), file);
    return;
  }
  // No room for what the new jobs will write later: their admissions go,
  // and the lines of the jobs admitted before take the room kept for them.
  const WriteFailure failure{storage_io_error(*no_room), false, file, *no_room};
  std::vector<Entry> gone;
  std::erase_if(entries, [&](Entry& entry) {
    if (!entry.first || entry.in_doubt || promises_.contains(entry.id)) return false;
    gone.push_back(std::move(entry));
    return true;
  });
  {
    std::lock_guard lock(mutex_);
    for (const Entry& entry : gone) set_aside(entry, failure.error);
  }
  if (!std::exchange(room_refused_, true)) report_write_failure(data_dir_, settings_now(), clock_(), failure);
}

void JobFile::set_aside(const Entry& entry, const ApiError& error) {
  if (entry.chat)
    unrecorded_.insert(entry.id);
  else
    refused_.insert_or_assign(entry.id, error);
}

std::expected<void, WriteFailure> JobFile::open_segment() {
  if (segment_) return {};
  auto opened = open_job_journal_segment(data_dir_, segment_number_);
  if (!opened)
    return std::unexpected(WriteFailure{storage_io_error(opened.error()), false,
                                        job_journal_segment_path(data_dir_, segment_number_), opened.error()});
  segment_ = std::move(*opened);
  struct stat info {};
  segment_size_ = ::fstat(segment_.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  allocated_ = segment_size_;
  return {};
}

std::optional<std::error_code> JobFile::make_room(std::uint64_t bytes) {
  if (!sets_room_aside_) return std::nullopt;
  if (auto opened = open_segment(); !opened) return opened.error().cause;
  const std::uint64_t need = segment_size_ + bytes + promised_;
  if (need <= allocated_) return std::nullopt;
  const std::uint64_t end = (need + room_step - 1) / room_step * room_step;
  if (::fallocate(segment_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(allocated_),
                  static_cast<off_t>(end - allocated_)) == 0) {
    allocated_ = end;
    return std::nullopt;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) return platform::last_error();
  // A file system that sets no room aside: lines are written as they come.
  sets_room_aside_ = false;
  return std::nullopt;
}

void JobFile::leave_segment() {
  // The room set aside past its end goes back to the disk; its end is what
  // the file holds, a write that could not be taken back included.
  struct stat info {};
  if (segment_ && ::fstat(segment_.get(), &info) == 0 && allocated_ > static_cast<std::uint64_t>(info.st_size))
    (void)::fallocate(segment_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, info.st_size,
                      static_cast<off_t>(allocated_ - static_cast<std::uint64_t>(info.st_size)));
  segment_.reset();
  allocated_ = 0;
}

std::expected<void, WriteFailure> JobFile::append(std::string_view bytes) {
  if (auto opened = open_segment(); !opened) return opened;
  auto written = platform::write_all(segment_.get(), bytes);
  if (written && ::fdatasync(segment_.get()) != 0) written = std::unexpected(platform::last_error());
  if (written) {
    segment_size_ += bytes.size();
    allocated_ = std::max(allocated_, segment_size_);
    return {};
  }
  // What did reach the file is taken back, so that nothing of this batch is
  // ever read. A segment that cannot be cut back takes no more lines, and
  // the batch is in doubt: a start may read it.
  WriteFailure failure{storage_io_error(written.error()), false, job_journal_segment_path(data_dir_, segment_number_),
                       written.error()};
  struct stat info {};
  const bool untouched = ::fstat(segment_.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) == segment_size_;
  if (!untouched) {
    if (::ftruncate(segment_.get(), static_cast<off_t>(segment_size_)) != 0 || ::fdatasync(segment_.get()) != 0) {
      leave_segment();
      ++segment_number_;
      failure.in_doubt = true;
    } else {
      allocated_ = segment_size_;  // a cut takes the room past the end with it
    }
  }
  return std::unexpected(failure);
}

void JobFile::written(const std::vector<Entry>& batch, std::uint64_t through, std::size_t bytes) {
  // Room for the admitted jobs' later lines; what an ended one had goes back.
  for (const Entry& entry : batch) {
    if (entry.first && !entry.settles && promises_.emplace(entry.id, later_lines_room(entry)).second)
      promised_ += later_lines_room(entry);
    if (entry.settles)
      if (auto promise = promises_.find(entry.id); promise != promises_.end()) {
        promised_ -= promise->second;
        promises_.erase(promise);
      }
  }
  // The admitted jobs may run now, and go into the next fold. The admitter
  // of one that was in doubt has answered already: the worker is woken here.
  bool was_in_doubt = false;
  if (auto shared = shared_.lock()) {
    std::lock_guard lock(shared->mutex);
    for (const Entry& entry : batch)
      if (entry.first)
        if (Job* job = find_job(shared->value.jobs, entry.id)) {
          job->awaiting_record = false;
          was_in_doubt = was_in_doubt || entry.in_doubt;
        }
  }
  if (auto wake = job_wake_.lock(); wake && was_in_doubt) wake->raise();
  mark_written(next_line_ - 1);
  std::vector<Delivery> done;
  bool resumed = false;
  {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    resumed = std::exchange(failing_told_, false);
    journal_bytes_ += bytes;
    // With nothing left to write, every later change was dropped with a refused admission.
    durable_ = pending_.empty() ? noted_ : std::max(durable_, through);
    failure_.reset();
    pause_ = std::chrono::milliseconds(0);
    take_waiters(done, durable_);
  }
  if (resumed) report_write_resumed(data_dir_, settings_now(), clock_(), job_journal_segment_path(data_dir_, segment_number_));
  deliver(std::move(done), Result<void>{});
}

void JobFile::failed(std::vector<Entry> batch, std::uint64_t through, const WriteFailure& failure) {
  std::vector<Delivery> failing;
  std::vector<Delivery> settled;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    first = !std::exchange(failing_told_, true);
    // Admissions are refused only when nothing of them can be read. A batch
    // in doubt is written again whole, through every later failure, and its
    // jobs are kept once it is; their admitters are answered now, and find
    // them not refused.
    for (Entry& entry : batch) entry.in_doubt = entry.in_doubt || failure.in_doubt;
    std::erase_if(batch, [&](const Entry& entry) {
      const bool refuse = entry.first && !entry.in_doubt;
      if (refuse) set_aside(entry, failure.error);
      return refuse;
    });
    requeue(std::move(batch));
    const auto now = Clock::now();
    if (!pending_.empty()) {
      if (!failure_) unsaved_since_ = now;
      failure_ = failure.error;
      pause_ = next_pause(pause_, longest_job_file_pause);
      retry_at_ = now + pause_;
    } else {
      // A refused admission alone leaves nothing unsaved: the next one tries afresh.
      failure_.reset();
      pause_ = std::chrono::milliseconds(0);
    }
    take_waiters(failing, through);
    if (pending_.empty()) {
      durable_ = noted_;
      take_waiters(settled, durable_);
    }
  }
  if (first) report_write_failure(data_dir_, settings_now(), clock_(), failure);
  deliver(std::move(failing), std::unexpected(failure.error));
  deliver(std::move(settled), Result<void>{});
}

std::shared_ptr<const Settings> JobFile::settings_now() const {
  const auto shared = shared_.lock();
  return shared ? shared->value.settings.snapshot() : nullptr;
}

void JobFile::give_up(std::vector<Delivery>& out) {
  // Stopping: what could not be written stays unwritten. An admission in
  // doubt stays so (its admitter was told); any other is refused.
  for (const Entry& entry : pending_)
    if (entry.first && !entry.in_doubt) set_aside(entry, stopped_error());
  pending_.clear();
  pending_at_.clear();
  take_waiters(out, noted_);
}

void JobFile::requeue(std::vector<Entry> earlier) {
  // The lines tried go before those noted meanwhile; a job's later line
  // takes its place there, keeping the mark of its admission.
  std::vector<Entry> later = std::move(pending_);
  pending_ = std::move(earlier);
  pending_at_.clear();
  for (std::size_t i = 0; i < pending_.size(); ++i) pending_at_[pending_[i].id] = i;
  for (Entry& entry : later) {
    if (refused_.contains(entry.id) || unrecorded_.contains(entry.id)) continue;
    if (auto at = pending_at_.find(entry.id); at != pending_at_.end()) {
      join_later(pending_[at->second], std::move(entry));
      continue;
    }
    pending_at_.emplace(entry.id, pending_.size());
    pending_.push_back(std::move(entry));
  }
}

std::uint64_t JobFile::fold_after() const {
  if (fold_threshold_) return *fold_threshold_;
  return std::max(fold_floor_bytes, fold_ratio * file_bytes_);
}

bool JobFile::fold_wanted() const { return owed_ || (journal_bytes_ > 0 && journal_bytes_ >= fold_after()); }

void JobFile::mark_written(std::uint64_t line) {
  std::lock_guard marking(mark_mutex_);
  if (line <= written_line_) return;
  const bool was_current = !mark_ || mark_->written >= written_line_;
  written_line_ = line;
  // The first line after a quiet time is marked a moment later, with those after it.
  if (was_current) mark_due_ = std::max(mark_due_, Clock::now() + mark_interval / 4);
}

void JobFile::write_mark_now() {
  std::lock_guard marking(mark_mutex_);
  if (!mark_ || mark_->written >= written_line_) return;
  JobJournalMark next = *mark_;
  next.written = written_line_;
  // A mark that cannot be written says less than it could, never more.
  if (write_job_journal_mark(data_dir_, next)) mark_ = next;
  mark_due_ = Clock::now() + mark_interval;
}

FoldSteps JobFile::fold_steps(std::uint64_t live, const StepObserver& observer) {
  FoldSteps steps;
  steps.replacing = [this, live](std::uint64_t records, std::uint64_t folded) {
    std::lock_guard marking(mark_mutex_);
    if (!mark_) return;
    JobJournalMark next = *mark_;
    next.next_records = records;
    next.next_folded = folded;
    next.segment = live;
    next.written = std::max(written_line_, next.written);
    // Without it the files could not be judged by the mark: it goes.
    mark_ = write_job_journal_mark(data_dir_, next) ? std::optional(next) : std::nullopt;
    if (!mark_) (void)write_job_journal_mark(data_dir_, std::nullopt);
  };
  steps.replaced = [this, live, observer](std::uint64_t records, std::uint64_t folded) {
    {
      std::lock_guard marking(mark_mutex_);
      const JobJournalMark next{records, folded, std::nullopt, std::nullopt, live, std::max(written_line_, folded)};
      mark_ = write_job_journal_mark(data_dir_, next) ? std::optional(next) : std::nullopt;
      if (!mark_) (void)write_job_journal_mark(data_dir_, std::nullopt);
    }
    if (observer) observer("jobs-folded");
  };
  return steps;
}

bool JobFile::begin_fold() {
  // The lines written from now on go into a segment of their own, which
  // this fold leaves; it is there, with room for what admitted jobs will
  // write, before the fold names it.
  const std::uint64_t through = segment_number_;
  auto next = open_job_journal_segment(data_dir_, through + 1);
  if (!next) return false;
  std::uint64_t room = 0;
  if (sets_room_aside_ && promised_ > 0) {
    room = promised_ + room_step;
    if (::fallocate(next->get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(room)) != 0) {
      // Without room for the jobs' later lines the fold waits; a file
      // system that cannot set room aside at all folds without.
      if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EFBIG) {
        next->reset();
        ::unlink(job_journal_segment_path(data_dir_, through + 1).c_str());
        return false;
      }
      sets_room_aside_ = false;
      room = 0;
    }
  }
  leave_segment();
  segment_ = std::move(*next);
  segment_number_ = through + 1;
  segment_size_ = 0;
  allocated_ = room;
  bytes_at_fold_ = journal_bytes_;
  folding_ = true;
  const std::uint64_t written = next_line_ - 1;
  fold_ = std::thread([this, through, written, restoration = owed_, dir = data_dir_,
                       steps = fold_steps(through + 1, observer_)] {
    auto folded = fold_job_journal(dir, through, written, restoration, steps);
    std::lock_guard lock(mutex_);
    fold_result_ = std::move(folded);
    fold_done_ = true;
    wake_.notify_all();
  });
  return true;
}

void JobFile::settle_fold(std::unique_lock<std::mutex>& lock) {
  Result<Folded> folded = std::move(fold_result_);
  fold_done_ = false;
  folding_ = false;
  lock.unlock();
  if (fold_.joinable()) fold_.join();
  lock.lock();
  if (folded) {
    file_bytes_ = folded->bytes;
    journal_bytes_ -= std::min(journal_bytes_, bytes_at_fold_);
    owed_.reset();
    fold_failure_.reset();
    fold_pause_ = std::chrono::milliseconds(0);
    return;
  }
  // Told once, until a fold succeeds again; tried again after a pause.
  const bool first_failure = !fold_failure_;
  fold_failure_ = folded.error();
  fold_pause_ = next_pause(fold_pause_, longest_fold_pause);
  fold_retry_at_ = Clock::now() + fold_pause_;
  if (first_failure) {
    lock.unlock();
    report_fold_failure(folded.error());
    lock.lock();
  }
}

Result<void> JobFile::close() {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) return {};
  // What was noted is written, or given up after its first failed try.
  quiet_.wait(lock, [&] { return (pending_.empty() || failure_) && !in_flight_; });
  stopping_ = true;
  lock.unlock();
  wake_.notify_all();
  writer_.join();
  lock.lock();
  if (folding_) {
    lock.unlock();
    fold_.join();
    lock.lock();
  }
  if (fold_done_) settle_fold(lock);
  leave_segment();
  const std::uint64_t through = segment_number_;
  const std::optional<StartRestoration> restoration = owed_;
  const StepObserver observer = observer_;
  const std::uint64_t written = next_line_ - 1;
  lock.unlock();
  // The journal goes on, at the next start, after the segment made here:
  // the mark names a segment that is there.
  const bool live = open_job_journal_segment(data_dir_, through + 1).has_value();
  FoldSteps steps = fold_steps(through + 1, observer);
  if (!live) {
    // No segment for the mark to name: none is left, and the files are read as they are.
    steps.replacing = {};
    steps.replaced = [observer](std::uint64_t, std::uint64_t) {
      if (observer) observer("jobs-folded");
    };
    std::lock_guard marking(mark_mutex_);
    mark_.reset();
    (void)write_job_journal_mark(data_dir_, std::nullopt);
  }
  auto folded = fold_job_journal(data_dir_, through, written, restoration, steps);
  if (!folded) return std::unexpected(folded.error());
  return {};
}

namespace {

JobFile& job_file(const AppState& state) { return *state.job_file; }

Entry change_entry(const Job& job) {
  Entry entry;
  entry.id = job.metadata.id;
  entry.body = job_entry_body(kept_job_record(job));
  entry.settles = !job_is_active(job.metadata.status);
  return entry;
}

Entry removal_entry(std::string_view id) {
  Entry entry;
  entry.id = std::string(id);
  entry.body = removal_entry_body(id);
  entry.settles = true;
  entry.removal = true;
  return entry;
}

}  // namespace

void begin_job_journal(const AppState& state, const JournalStart& start) { job_file(state).begin(start); }

void note_job_changed(const AppState& state, const Job& job) {
  job_file(state).attach(state);
  // Only the admission's own line decides whether the job is refused: a
  // change noted while that line waits joins it, one noted while it is
  // being written is a change like any other.
  job_file(state).note(change_entry(job));
  state.job_news->tell(job.metadata.id);
}

void note_job_removed(const AppState& state, std::string_view id) {
  job_file(state).attach(state);
  job_file(state).note(removal_entry(id));
  state.job_news->tell(id);
}

void mark_job_had(const AppState& state, Job& job) {
  if (mark_end_had(job)) note_job_changed(state, job);
}

std::uint64_t note_job_admitted(const AppState& state, Job& job, std::span<const std::string> displaced,
                                AdmissionRecord record) {
  const bool chat = record == AdmissionRecord::when_room;
  job.awaiting_record = !chat;
  job_file(state).attach(state);
  Entry entry = change_entry(job);
  entry.first = true;
  entry.chat = chat;
  if (chat) {
    // A chat is never refused, so the records it displaced leave whatever
    // becomes of its own line.
    for (const std::string& id : displaced) job_file(state).note(removal_entry(id));
  } else {
    for (const std::string& id : displaced) entry.before.push_back(removal_entry_body(id));
  }
  return job_file(state).note(std::move(entry));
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

bool job_admission_refused(const AppState& state, std::string_view id) { return job_file(state).refused(id); }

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
  return storage_unavailable_error();
}

ApiError job_in_doubt_error(std::string id, std::string receipt) {
  ApiError error = storage_unavailable_error();
  error.job = ApiErrorJob{std::move(id), std::move(receipt)};
  return error;
}

std::optional<ApiError> job_file_refusal(const AppState& state) {
  const auto refusal = job_file(state).refusal();
  if (!refusal) return std::nullopt;
  return job_file_error(*refusal);
}

void owe_job_fold(const AppState& state, const StartRestoration& restoration, const ApiError& failure) {
  // Owed before the writer starts, so that its first fold is this one.
  job_file(state).owe_fold(restoration, failure);
  job_file(state).attach(state);
}

void set_job_fold_threshold(const AppState& state, std::uint64_t bytes) { job_file(state).set_fold_threshold(bytes); }

void watch_job_fold_steps(const AppState& state, std::function<void(std::string_view step)> observer) {
  job_file(state).watch(std::move(observer));
}

Result<void> close_job_file(const AppState& state) { return job_file(state).close(); }

}  // namespace tavrin::server
