#pragma once
// The job journal's writer (a group commit): the changes noted wait as
// entries, one per job holding its latest line, and the writer thread takes
// all that wait as one batch, appends it to the segment in the lines' places
// (their sequence numbers) with one sync, and tells (notifies) who waits. A
// write that fails is tried again after a pause that doubles; room is set
// aside in the segment for what admitted jobs will write later.
//
// What the words mean to each other. A change is *noted* once it waits,
// numbered in order. Changes up to a number are *durable* once each of them
// is written and synced, or was dropped with a refused admission. An
// admission whose line could not be written is *refused*: nothing of its
// job is ever written, and its admitter takes it out. A write whose bytes
// could not be taken back from the segment is *in doubt*, since a start may
// read it: it refuses nothing, and its lines are written again, through
// every later failure, until they are durable or the server stops. A chat's
// admission is never refused: where its line cannot be written, nothing of
// the job is (it is *unrecorded*).
//
// The functions under "the queue" run under the job file's lock; those under
// "the writer thread" run on that thread without it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-server/jobs/job_journal_segment.hpp"
#include "ai-server/startup/clock.hpp"

namespace tavrin {
struct Settings;
}

namespace tavrin::server {

// How the durable job records stand against the table.
struct JobFileState {
  // Changes noted and not yet durable.
  std::uint64_t unsaved_changes = 0;
  // The last write's failure, while changes it held stay unsaved.
  std::optional<ApiError> failure;
  std::chrono::steady_clock::time_point unsaved_since{};

  bool unsaved() const noexcept { return unsaved_changes != 0; }
};

// One job's latest line that waits to be written.
struct JobJournalEntry {
  std::string id;
  std::string body;
  // The job's admission, whose record is not yet durable.
  bool first = false;
  // The admission of a chat, which keeps nothing for later.
  bool chat = false;
  // The line shows the job ended, or gone from the table: nothing more of
  // it needs the room set aside for it.
  bool settles = false;
  bool removal = false;
  // Written just before the line, and dropped with a refused admission: the
  // removals of the records the admission displaced.
  std::vector<std::string> before;
  bool in_doubt = false;
};

using JobJournalDelivery = std::move_only_function<void(Result<void>)>;
using JobJournalDeliveries = std::vector<JobJournalDelivery>;

class JobJournalWriter {
 public:
  enum class Stage {
    idle,     // nothing in flight, and no failed write stands
    writing,  // a batch is in flight
    paused,   // the last write failed: what waits is tried again at `retry_at`
    closed,   // stopped: what is noted now is never written
  };

  struct Batch {
    std::vector<JobJournalEntry> entries;
    // The last change it holds.
    std::uint64_t through = 0;
    // Taken as the writer stops: what fails now is given up.
    bool last_try = false;
  };

  // The admissions of a batch that the segment has no room for, refused
  // with `failure`, and whether that is the first refusal or the first room
  // again, to be told.
  struct Room {
    std::vector<JobJournalEntry> refused;
    std::optional<JournalWriteFailure> failure;
    bool tell_refusal = false;
    bool tell_resumed = false;
  };

  struct Failed {
    JobJournalDeliveries failing;
    JobJournalDeliveries settled;
    // The first of a run of failures: told.
    bool first = false;
  };

  // ---- the queue, under the job file's lock.

  Stage stage() const noexcept { return stage_; }
  std::uint64_t note(JobJournalEntry entry);
  std::uint64_t last_change() const noexcept { return noted_; }
  // The outcome of a change already settled; otherwise nothing, and
  // `deliver` is taken to be told.
  std::optional<Result<void>> await(std::uint64_t change, JobJournalDelivery& deliver);
  bool refused(std::string_view id) const;
  std::optional<ApiError> forget(std::string_view id);
  JobFileState standing() const;
  const std::optional<ApiError>& failure() const noexcept { return failure_; }
  // A batch waits and may be taken: a failed write's pause is over, or the
  // writer stops.
  bool batch_due(std::chrono::steady_clock::time_point now) const;
  std::optional<std::chrono::steady_clock::time_point> retry_at() const;
  // What was noted is written, or failed its try, and nothing is in flight.
  bool quiet() const;
  bool drained() const noexcept { return pending_.empty(); }

  // idle or paused -> writing.
  Batch take_batch();
  // The admissions the segment had no room for are refused.
  void set_aside(std::span<const JobJournalEntry> entries, const ApiError& error);
  // writing -> idle; who waited for the batch. `resumed`: a run of failures ended, to be told.
  JobJournalDeliveries written(const Batch& batch, bool& resumed);
  // writing -> paused, or idle when nothing is left to write.
  Failed failed(Batch batch, const JournalWriteFailure& failure);
  // The next batch is the last try.
  void stop() noexcept { stopping_ = true; }
  bool stopping() const noexcept { return stopping_; }
  // The last try failed: what waits stays unwritten.
  JobJournalDeliveries give_up();
  // -> closed.
  void close() noexcept { stage_ = Stage::closed; }
  // Everyone still waiting, at the end.
  JobJournalDeliveries all_waiters();

  // ---- the writer thread, without the lock.

  // The segment the journal goes on in, and the next line's place. Before
  // the first batch.
  void begin(std::filesystem::path data_dir, std::uint64_t segment, std::uint64_t next_line);
  // Room for the batch, and for what its new admissions will write later;
  // where there is none those admissions leave the batch, to be refused.
  Room keep_room(Batch& batch);
  // The batch's lines in their places: the bytes written, or the failure.
  std::expected<std::size_t, JournalWriteFailure> append(const Batch& batch);
  // After a batch was written: room kept for its admissions' later lines,
  // and given back for the jobs that ended.
  void settle_room(const Batch& batch);
  std::uint64_t last_line() const noexcept { return next_line_ - 1; }
  JournalSegment& segment() noexcept { return segment_; }

 private:
  struct Waiter {
    std::uint64_t change = 0;
    JobJournalDelivery deliver;
  };
  void refuse(const JobJournalEntry& entry, const ApiError& error);
  void requeue(std::vector<JobJournalEntry> earlier);
  void take_waiters(JobJournalDeliveries& out, std::uint64_t through);

  // The queue.
  Stage stage_ = Stage::idle;
  bool stopping_ = false;
  std::vector<JobJournalEntry> pending_;
  std::unordered_map<std::string, std::size_t> pending_at_;
  // Jobs whose admission could not be written, until their admitter has taken them out.
  std::unordered_map<std::string, ApiError> refused_;
  // Chats whose admission could not be written: nothing of them is, until they leave the table.
  std::unordered_set<std::string> unrecorded_;
  std::uint64_t noted_ = 0;
  std::uint64_t durable_ = 0;
  std::vector<Waiter> waiters_;
  // The failed write's error, its pause and when what waits is tried again.
  std::optional<ApiError> failure_;
  std::chrono::steady_clock::time_point unsaved_since_{};
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds pause_{0};
  // A write failed and none has succeeded since: the run of failures was told.
  bool failing_told_ = false;

  // The writer thread's.
  JournalSegment segment_;
  std::uint64_t next_line_ = 1;
  // Admissions were refused for want of room, and that was told.
  bool room_refused_ = false;
};

// The answer to what a stopped writer will never write.
ApiError journal_stopped_error();

// The first failed write of a run of failures, and the first write that
// succeeds after it, are told on standard error and in the diagnostic log:
// one line each, never one per request.
void report_journal_write_failure(const std::filesystem::path& data_dir, const std::shared_ptr<const Settings>& settings,
                                  std::uint64_t now, const JournalWriteFailure& failure);
void report_journal_write_resumed(const std::filesystem::path& data_dir, const std::shared_ptr<const Settings>& settings,
                                  std::uint64_t now, const std::filesystem::path& file);

}  // namespace tavrin::server
