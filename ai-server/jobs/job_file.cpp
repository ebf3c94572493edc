/*
 * Puts job changes on disk through one background thread and tells waiters how that went. A caller
 * notes an entry and gets its change number; the thread takes what waits as a batch, appends it to
 * the journal, lets admitted jobs run and then answers the waiters. The same thread begins and
 * settles folds and writes the mark. begin counts only before the first attach, which starts the
 * thread; close drains the queue, stops the thread and makes a last fold. The free functions at
 * the end reach the JobFile through AppState.
 */
#include "ai-server/jobs/job_file.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-server/jobs/job_file_mark.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using StepObserver = std::function<void(std::string_view)>;

// Called with `mutex_` released: a delivery runs the waiter's code, which may come back into this
// object.
void deliver_all(JobJournalDeliveries deliveries, const Result<void>& outcome) {
  for (JobJournalDelivery& delivery : deliveries) delivery(outcome);
}

}  // namespace

// Ties the writer, the fold and the mark to one thread, which writes what
// waits, settles and begins folds and writes the mark when it is due. The
// shared-data lock is taken before `mutex_`, never after; `mutex_` guards
// the writer's queue and the fold, and is not held while the thread writes
// or folds. The mark has its own lock.
class JobFile {
 public:
  JobFile() = default;
  JobFile(const JobFile&) = delete;
  JobFile& operator=(const JobFile&) = delete;
  ~JobFile();

  void begin(const JournalStart& start);
  // Under the shared-data lock, before any note: where the journal lies.
  void attach(const AppState& state);
  // Queues the entry and returns its change number, which await takes; nothing is on disk yet when
  // this returns.
  std::uint64_t note(JobJournalEntry entry);
  std::uint64_t last_change();
  void await(std::uint64_t change, JobJournalDelivery deliver);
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
  // The thread's steps, entered holding `lock`.
  void write_batch(std::unique_lock<std::mutex>& lock);
  void begin_fold();
  void settle_fold(std::unique_lock<std::mutex>& lock);
  // Without the lock: the admitted jobs of a written batch may run now.
  void release_admissions(const JobJournalWriter::Batch& batch);
  // The settings as they stand, for the diagnostic log; none once the state has gone.
  std::shared_ptr<const Settings> settings_now() const;

  std::mutex mutex_;
  std::condition_variable wake_;
  // Told on each pass of the thread that finds nothing due, which is when close checks whether the
  // writer is quiet.
  std::condition_variable quiet_;
  JobJournalWriter writer_;
  JobFold fold_;
  JobFileMark mark_;
  // The mark was tried at the stop.
  bool marked_at_stop_ = false;
  std::thread thread_;
  fs::path data_dir_;
  // Weak, so that the thread does not keep the server's state alive: it locks this pointer for
  // each use and skips the step when the state has gone.
  std::weak_ptr<Locked<SharedData>> shared_;
  std::weak_ptr<platform::WakeSignal> job_wake_;
  UnixClock clock_ = system_unix_seconds;
  // What begin was given; without it, attach takes the next free segment and starts the lines at
  // 1.
  std::optional<JournalStart> start_;
};

std::shared_ptr<JobFile> make_job_file() { return std::make_shared<JobFile>(); }

// Stops without the last fold that close makes. The thread is joined before the fold because it is
// the one that begins folds, and the fold before the members go because its callback uses the
// mutex and `wake_`. Whoever still waits is then told that the journal stopped, so no waiter is
// left without an answer.
JobFile::~JobFile() {
  {
    std::lock_guard lock(mutex_);
    writer_.stop();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  fold_.join();
  JobJournalDeliveries left;
  {
    std::lock_guard lock(mutex_);
    left = writer_.all_waiters();
  }
  deliver_all(std::move(left), std::unexpected(journal_stopped_error()));
}

void JobFile::begin(const JournalStart& start) {
  std::lock_guard lock(mutex_);
  // Too late once the thread runs: attach has already taken the segment and line number from
  // `start_`.
  if (thread_.joinable()) return;
  start_ = start;
  mark_.begin(start.mark, start.last_line);
}

// The functions that note a change call this first, so the first change starts the thread and
// later calls return at once. After close the thread is no longer joinable; the test for a
// stopping writer keeps it from being started again.
void JobFile::attach(const AppState& state) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable() || writer_.stopping()) return;
  data_dir_ = state.data_dir();
  shared_ = state.shared;
  job_wake_ = state.job_wake;
  clock_ = state.clock;
  // A start whose last line was 41 makes the writer begin at 42.
  writer_.begin(data_dir_, start_ ? start_->segment : next_job_journal_segment(data_dir_),
                start_ ? start_->last_line + 1 : 1);
  fold_.attach(data_dir_);
  mark_.locate(data_dir_);
  // Started with `mutex_` held, so run cannot take its first step before attach is done.
  thread_ = std::thread([this] { run(); });
}

std::uint64_t JobFile::note(JobJournalEntry entry) {
  std::uint64_t change = 0;
  {
    std::lock_guard lock(mutex_);
    change = writer_.note(std::move(entry));
  }
  wake_.notify_one();
  return change;
}

std::uint64_t JobFile::last_change() {
  std::lock_guard lock(mutex_);
  return writer_.last_change();
}

// For a change settled already, the writer returns the outcome and `deliver` is called here, on
// the caller's thread, after unlocking. Otherwise it is called later, by whichever step settles
// the change.
void JobFile::await(std::uint64_t change, JobJournalDelivery deliver) {
  std::unique_lock lock(mutex_);
  auto settled = writer_.await(change, deliver);
  lock.unlock();
  if (settled) deliver(std::move(*settled));
}

bool JobFile::refused(std::string_view id) {
  std::lock_guard lock(mutex_);
  return writer_.refused(id);
}

std::optional<ApiError> JobFile::forget(std::string_view id) {
  std::lock_guard lock(mutex_);
  return writer_.forget(id);
}

JobFileState JobFile::standing() {
  std::lock_guard lock(mutex_);
  return writer_.standing();
}

// A failing journal write is told before a failing fold when both stand.
std::optional<ApiError> JobFile::refusal() {
  std::lock_guard lock(mutex_);
  if (writer_.failure()) return writer_.failure();
  return fold_.refusal();
}

void JobFile::owe_fold(const StartRestoration& restoration, const ApiError& failure) {
  {
    std::lock_guard lock(mutex_);
    fold_.owe(restoration, failure);
  }
  report_fold_failure(failure);
  wake_.notify_one();
}

void JobFile::set_fold_threshold(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    fold_.set_threshold(bytes);
  }
  wake_.notify_one();
}

void JobFile::watch(StepObserver observer) {
  std::lock_guard lock(mutex_);
  fold_.watch(std::move(observer));
}

std::shared_ptr<const Settings> JobFile::settings_now() const {
  const auto shared = shared_.lock();
  return shared ? shared->value.settings.snapshot() : nullptr;
}

// Each pass takes at most one step and then looks at everything afresh, because a step may let go
// of the lock and the state may have changed meanwhile. The order of the tests is the priority: a
// finished fold, a due batch, a due fold, the mark. Only when none of them is due does the thread
// tell `quiet_` and then end or sleep.
void JobFile::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (fold_.stage() == JobFold::Stage::finished) {
      settle_fold(lock);
      continue;
    }
    const auto now = Clock::now();
    if (writer_.batch_due(now)) {
      write_batch(lock);
      continue;
    }
    // No fold is begun while stopping; close makes the last one itself, after the thread has
    // ended.
    const auto fold_at = writer_.stopping() ? std::nullopt : fold_.due();
    if (fold_at && now >= *fold_at) {
      begin_fold();
      continue;
    }
    // The mark a moment after the lines, and once more at the stop, whether
    // or not that last write succeeds.
    const auto mark_at = writer_.stopping() && marked_at_stop_ ? std::nullopt : mark_.due();
    if (mark_at && (now >= *mark_at || writer_.stopping())) {
      marked_at_stop_ = writer_.stopping();
      lock.unlock();
      mark_.write();
      lock.lock();
      continue;
    }
    quiet_.notify_all();
    if (writer_.stopping() && writer_.drained()) {
      writer_.close();
      break;
    }
    // Sleeps until the earliest of the writer's retry, the fold and the mark. The maximum stands
    // for no deadline and leads to a plain wait, so that far-off value is not handed to
    // wait_until.
    auto until = writer_.retry_at().value_or(Clock::time_point::max());
    if (fold_at) until = std::min(until, *fold_at);
    if (mark_at) until = std::min(until, *mark_at);
    if (until == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, until);
  }
}

// Returns with the lock held, as it was entered. In between, other threads may note and await
// changes; the writer's calls made here without the lock (keep_room, append, settle_room, segment,
// last_line) belong to this thread while it runs.
void JobFile::write_batch(std::unique_lock<std::mutex>& lock) {
  JobJournalWriter::Batch batch = writer_.take_batch();
  // Read now, because a failed append moves the batch away before this is needed.
  const bool last_try = batch.last_try;
  lock.unlock();

  JobJournalWriter::Room room = writer_.keep_room(batch);
  // What found no room is set aside with its own error; the append goes ahead either way.
  if (room.failure) {
    lock.lock();
    writer_.set_aside(room.refused, room.failure->error);
    lock.unlock();
  }
  if (room.tell_refusal) report_journal_write_failure(data_dir_, settings_now(), clock_(), *room.failure);
  if (room.tell_resumed) report_journal_write_resumed(data_dir_, settings_now(), clock_(), writer_.segment().path());

  auto appended = writer_.append(batch);
  if (appended) {
    writer_.settle_room(batch);
    // Must run without `mutex_`, since it takes the shared-data lock, which comes first in the
    // lock order. It also comes before the deliveries, so an admitter that hears of success finds
    // its job free to run.
    release_admissions(batch);
    mark_.lines_written(writer_.last_line());
    bool resumed = false;
    lock.lock();
    JobJournalDeliveries done = writer_.written(batch, resumed);
    fold_.appended(*appended);
    lock.unlock();
    if (resumed) report_journal_write_resumed(data_dir_, settings_now(), clock_(), writer_.segment().path());
    deliver_all(std::move(done), Result<void>{});
  } else {
    lock.lock();
    // The batch goes back to the writer, which sorts out the waiters that fail now and those that
    // count as settled. Only a failure it marks as first is reported.
    JobJournalWriter::Failed failed = writer_.failed(std::move(batch), appended.error());
    lock.unlock();
    if (failed.first) report_journal_write_failure(data_dir_, settings_now(), clock_(), appended.error());
    deliver_all(std::move(failed.failing), std::unexpected(appended.error().error));
    deliver_all(std::move(failed.settled), Result<void>{});
  }
  lock.lock();
  // Nothing will be tried after this, so the remaining waiters are answered instead of being left
  // to wait.
  if (last_try && !appended) {
    JobJournalDeliveries left = writer_.give_up();
    lock.unlock();
    deliver_all(std::move(left), std::unexpected(journal_stopped_error()));
    lock.lock();
  }
}

void JobFile::release_admissions(const JobJournalWriter::Batch& batch) {
  // The admitted jobs may run now, and go into the next fold. The admitter
  // of one that was in doubt has answered already: the worker is woken here.
  bool was_in_doubt = false;
  if (auto shared = shared_.lock()) {
    std::lock_guard lock(shared->mutex);
    // Only an admission's own line frees a job; a job that has left the table since is passed
    // over.
    for (const JobJournalEntry& entry : batch.entries)
      if (entry.first)
        if (Job* job = find_job(shared->value.jobs, entry.id)) {
          job->awaiting_record = false;
          was_in_doubt = was_in_doubt || entry.in_doubt;
        }
  }
  // Raised after the shared-data lock is let go, so a woken worker does not run straight into it.
  if (auto wake = job_wake_.lock(); wake && was_in_doubt) wake->raise();
}

void JobFile::begin_fold() {
  // The callback takes `mutex_`, which is held here, so it has to come from another thread and
  // waits until run lets go. It only stores the result and wakes run, which settles it. For a fold
  // of segment 7 the mark's steps are given number 8, the segment that follows.
  fold_.begin(writer_.segment(), writer_.last_line(), mark_.fold_steps(writer_.segment().number() + 1, fold_.observer()),
              [this](Result<Folded> folded) {
                std::lock_guard lock(mutex_);
                fold_.finish(std::move(folded));
                wake_.notify_all();
              });
}

void JobFile::settle_fold(std::unique_lock<std::mutex>& lock) {
  // The fold's callback needs `mutex_` to finish, so joining with the lock held could wait
  // forever.
  lock.unlock();
  fold_.join();
  lock.lock();
  if (auto failure = fold_.settle()) {
    lock.unlock();
    report_fold_failure(*failure);
    lock.lock();
  }
}

// Blocks the caller until the queue is settled, the thread has ended and a last fold through the
// current segment is done; its error is the one returned. A file that was never attached, or is
// closed already, returns success at once.
Result<void> JobFile::close() {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return {};
  // What was noted is written, or given up after its first failed try.
  quiet_.wait(lock, [&] { return writer_.quiet(); });
  writer_.stop();
  lock.unlock();
  wake_.notify_all();
  thread_.join();
  lock.lock();
  // A fold begun before the stop may still run. It is waited for and settled first, so that the
  // restoration read from `owed` below reflects its outcome.
  if (fold_.stage() == JobFold::Stage::running) {
    lock.unlock();
    fold_.join();
    lock.lock();
  }
  if (fold_.stage() == JobFold::Stage::finished) settle_fold(lock);
  JournalSegment& segment = writer_.segment();
  segment.leave();
  const std::uint64_t through = segment.number();
  const std::optional<StartRestoration> restoration = fold_.owed();
  const StepObserver observer = fold_.observer();
  const std::uint64_t written = writer_.last_line();
  lock.unlock();
  // The journal goes on, at the next start, after the segment made here:
  // the mark names a segment that is there.
  const bool live = open_job_journal_segment(data_dir_, through + 1).has_value();
  // With segment 7 just left, segment 8 is made first. If that fails, the fold takes the steps
  // that name no segment, so the mark does not point at one that is not there.
  FoldSteps steps = live ? mark_.fold_steps(through + 1, observer) : mark_.unnamed_fold_steps(observer);
  auto folded = fold_job_journal(data_dir_, through, written, restoration, steps);
  if (!folded) return std::unexpected(folded.error());
  return {};
}

namespace {

JobFile& job_file(const AppState& state) { return *state.job_file; }

// The body is built at once from the job as it stands, so the entry keeps this state even if the
// job changes before the thread writes it. The caller must therefore keep the job from changing
// during the call.
JobJournalEntry change_entry(const Job& job) {
  JobJournalEntry entry;
  entry.id = job.metadata.id;
  entry.body = job_entry_body(kept_job_record(job));
  entry.settles = !job_is_active(job.metadata.status);
  return entry;
}

JobJournalEntry removal_entry(std::string_view id) {
  JobJournalEntry entry;
  entry.id = std::string(id);
  entry.body = removal_entry_body(id);
  entry.settles = true;
  entry.removal = true;
  return entry;
}

}  // namespace

void begin_job_journal(const AppState& state, const JournalStart& start) { job_file(state).begin(start); }

// Followers are told as soon as the change is queued, not once it is written, so they may see it
// before it is on disk.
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
  // When mark_end_had returns false, no line is added and no one is told.
  if (mark_end_had(job)) note_job_changed(state, job);
}

// Except for a chat, the job is held back by `awaiting_record` until release_admissions sees its
// line written. The number returned is the one to pass to job_changes_durable.
std::uint64_t note_job_admitted(const AppState& state, Job& job, std::span<const std::string> displaced,
                                AdmissionRecord record) {
  const bool chat = record == AdmissionRecord::when_room;
  job.awaiting_record = !chat;
  job_file(state).attach(state);
  JobJournalEntry entry = change_entry(job);
  entry.first = true;
  entry.chat = chat;
  if (chat) {
    // A chat is never refused, so the records it displaced leave whatever
    // becomes of its own line.
    for (const std::string& id : displaced) job_file(state).note(removal_entry(id));
  } else {
    // These removals travel inside the admission's entry rather than as entries of their own,
    // which ties them to what becomes of that line.
    for (const std::string& id : displaced) entry.before.push_back(removal_entry_body(id));
  }
  return job_file(state).note(std::move(entry));
}

std::uint64_t last_job_change(const AppState& state) { return job_file(state).last_change(); }

// Suspends the caller until the change is settled and returns the outcome. The handler is wrapped
// because it may be called on the journal's thread, and the copied pointer keeps the file alive
// meanwhile.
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

// Needs the shared-data lock, as it works on the table directly. Each job whose result expired
// gets a new line in the journal if it is still in the table.
void expire_results_noting_changes(const AppState& state, std::uint64_t now) {
  JobTable& jobs = state.shared->value.jobs;
  for (const std::string& id : expire_job_results(jobs, now, state.shared->value.settings->result_retention_seconds))
    if (const Job* job = find_job(jobs, id)) note_job_changed(state, *job);
}

// Status 507, insufficient storage, is passed on as it is; any other failure becomes the general
// storage error, so its own code does not reach the client.
ApiError job_file_error(const ApiError& failure) {
  if (failure.status == 507) return failure;
  return storage_unavailable_error();
}

// The id and receipt go along so that the client can still ask about a job whose record may or may
// not have been written.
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
