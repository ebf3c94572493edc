#pragma once
// Keeping the job table durable at a cost that does not grow with the table:
// an append-only journal (a write-ahead log) beside `jobs.json`, compacted
// ("folded") into it now and then. A change of a job's record is appended,
// that record alone, to the journal (segments `jobs.journal.N`); one thread
// of its own writes what waits and makes it durable with one sync, so that a
// write never holds a connection's thread. Once the journal outgrows the
// last `jobs.json` several times, what a start would read of it is written
// as a new `jobs.json` and the segments it holds go. A start reads
// `jobs.json`, then the segments. The journal's mark follows what was
// written, a moment later, and each step of a fold. Each admitted job has
// room set aside in the segment for the lines it will write after its
// admission, so that a full disk still takes the end of every job whose
// record it holds. Its parts: the writer (job_journal_writer, with the
// segment and its room in job_journal_segment), the fold (job_fold) and the
// mark (job_file_mark), tied together here.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/jobs/job_journal.hpp"
#include "ai-server/jobs/job_file_pauses.hpp"
#include "ai-server/jobs/job_fold.hpp"
#include "ai-server/jobs/job_journal_writer.hpp"

namespace tavrin {
struct Job;
}

namespace tavrin::server {

struct AppState;
struct StartRestoration;
class JobFile;

std::shared_ptr<JobFile> make_job_file();

inline constexpr std::string_view job_journal_prefix = "jobs.journal.";

// Under the shared-data lock: a job's record changed, or the job left the
// table. Either is written with the next batch; nobody waits for it. The
// requests that follow the job hear of it at once.
void note_job_changed(const AppState& state, const Job& job);
void note_job_removed(const AppState& state, std::string_view id);
// Under the shared-data lock: the job's answer was had, or its client went
// away; an ended job's record says so from the next write on.
void mark_job_had(const AppState& state, Job& job);

// Where a start left the journal: the segment it goes on in (there, and
// empty), the last line the files hold, and the mark, which the writer keeps
// from then on. Before the first note.
struct JournalStart {
  std::uint64_t segment = 0;
  std::uint64_t last_line = 0;
  std::optional<JobJournalMark> mark;
};
void begin_job_journal(const AppState& state, const JournalStart& start);

// How an admission's record is written. `awaited`: the job keeps its result
// for later (a deferred job, fetched once it ends), so it is answered, and
// runs, once its record is durable, and is refused when it cannot be.
// `when_room`: a chat, answered on its own connection: it runs at once, and
// its record is written when the disk takes it with room for its end; when it
// does not, nothing of the job is written, and the job is not refused.
enum class AdmissionRecord { awaited, when_room };

// Under the shared-data lock: a job entered the table. An awaited one stays
// `awaiting_record` until its record is durable; returns the change to await.
// The records it `displaced` to make room leave in the same write, so that
// either all are durable or, the admission refused, none.
std::uint64_t note_job_admitted(const AppState& state, Job& job, std::span<const std::string> displaced = {},
                                AdmissionRecord record = AdmissionRecord::awaited);
// Under the shared-data lock: the change number of the last change noted.
std::uint64_t last_job_change(const AppState& state);

// Without the lock: once every change up to `change` is written or dropped,
// nothing; the failure of the write that held it otherwise. A refused
// admission's record is dropped, never written: its job stays
// `awaiting_record`, so that its admitter, on finding it so, takes it out.
// A write whose bytes could not be taken back from the journal is in doubt,
// and refuses nothing: its waiters have its failure at once, and it is
// written again, through every later failure, until it is durable or the
// server stops. Its admissions stay `awaiting_record` until then.
boost::asio::awaitable<Result<void>> job_changes_durable(const AppState& state, std::uint64_t change);
// Under the shared-data lock: whether the admission of the job `id` was
// refused, the job not yet taken out.
bool job_admission_refused(const AppState& state, std::string_view id);
// Under the shared-data lock, after the refused job left the table: why its
// admission was refused, if it was.
std::optional<ApiError> forget_refused_job(const AppState& state, std::string_view id);

// With or without the shared-data lock.
JobFileState job_file_state(const AppState& state);

// Under the shared-data lock: expire_job_results with the retention of the
// settings; each job whose result expired changed its record.
void expire_results_noting_changes(const AppState& state, std::uint64_t now);

// A failed write as a request is answered: STORAGE_SPACE_EXHAUSTED (507) for
// a full disk, else STORAGE_UNAVAILABLE (500).
ApiError job_file_error(const ApiError& failure);
// An admission whose record is neither durable nor refused, as a request is
// answered: STORAGE_UNAVAILABLE (500) naming the job, which stays in the
// table as the jobs API tells, its line written once the disk takes it.
ApiError job_in_doubt_error(std::string id, std::string receipt);

// Under the shared-data lock: the answer to a new job while changes cannot
// be made durable, or while the journal, unfolded, has grown past its limit:
// job_file_error of the failure.
std::optional<ApiError> job_file_refusal(const AppState& state);

// At start, when jobs.json could not be written (`failure`): the journal is
// kept, and folded with the start's restoration once there is room. The
// failure is reported on standard error.
void owe_job_fold(const AppState& state, const StartRestoration& restoration, const ApiError& failure);

// For tests: fold once the journal holds `bytes`, whatever jobs.json holds.
void set_job_fold_threshold(const AppState& state, std::uint64_t bytes);
// For tests: `observer` hears each durable step of a fold as it reaches the
// disk ("jobs-folded": the new jobs.json is in place, the segments it holds
// not yet removed). The shipped program watches nothing.
void watch_job_fold_steps(const AppState& state, std::function<void(std::string_view step)> observer);

// Without the lock, at shutdown: writes what is noted, then folds the whole
// journal into `jobs.json`. Blocks until done.
Result<void> close_job_file(const AppState& state);

}  // namespace tavrin::server
