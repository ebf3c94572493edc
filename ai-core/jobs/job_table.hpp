#pragma once
// The job table: one entry per job with what lives in memory beside its
// persisted record, and the rules that finish, budget, expire and present
// jobs. Every function here runs under the shared-data lock of its caller.
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/engine/start_failure.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

struct Job {
  Metadata metadata;
  // Both set at admission, dropped when the job finishes; absent after a restart.
  // The target is held apart: inline it made every record, finished ones
  // included, several times its size.
  std::shared_ptr<const InferenceTarget> target;
  std::optional<json::Value> request;
  // Streamed output items in arrival order; readers address them by position.
  std::vector<json::Value> output;
  // Some item was streamed, also once a failure released them: a streamed
  // answer then starts whenever its handler looks, and its failure is an event.
  bool streamed = false;
  std::optional<json::Value> result;
  // What the job counts for in the table's memory estimate.
  std::uint64_t result_bytes = 0;
  bool cancel_requested = false;
  // Admitted, but its record is not yet durable: the worker leaves it, and a
  // fold (compaction) of the job file leaves it out.
  bool awaiting_record = false;
  // Requests answering from the job right now: while any does, its result
  // and output stay.
  std::uint32_t holders = 0;
  // Of those, the requests that asked for it and wait on their connection
  // for its answer: their answer never fails for room others' unread
  // results hold.
  std::uint32_t answering = 0;
  // Its own request has had the answer or went away, or its end was read
  // back: the result is kept only to be followed again, and is what makes
  // room, and the record may go before its retention. Until then both stay,
  // across a restart too.
  bool delivered = false;
  // The engine start it failed on, shared with every job that failed on
  // the same start; memory only.
  std::shared_ptr<const EngineStartFailure> start_failure;
  // What the engine said when it refused the job's request, at most
  // engine_refusal_limit bytes; memory only.
  std::string engine_refusal;
};

inline bool job_is_active(JobStatus status) { return status < JobStatus::completed; }

// A finished job's result that may go to make room: delivered, and nobody
// answers from it now.
bool result_releasable(const Job& job);

// The jobs in submission order. Beside the list: an index by id, and the
// jobs that may still count for the queue (active, or holding memory), so
// that lookups, counts and picks cost what the queue holds, not the whole
// history a full table keeps.
class JobTable {
 public:
  using iterator = std::deque<Job>::iterator;
  using const_iterator = std::deque<Job>::const_iterator;

  JobTable() = default;
  JobTable(std::initializer_list<Job> jobs);
  // `count` jobs of default records.
  explicit JobTable(std::size_t count);

  iterator begin() noexcept { return jobs_.begin(); }
  iterator end() noexcept { return jobs_.end(); }
  const_iterator begin() const noexcept { return jobs_.begin(); }
  const_iterator end() const noexcept { return jobs_.end(); }
  auto rbegin() const noexcept { return jobs_.rbegin(); }
  auto rend() const noexcept { return jobs_.rend(); }
  std::size_t size() const noexcept { return jobs_.size(); }
  bool empty() const noexcept { return jobs_.empty(); }
  Job& operator[](std::size_t position) { return jobs_[position]; }
  const Job& operator[](std::size_t position) const { return jobs_[position]; }
  Job& front() { return jobs_.front(); }
  Job& back() { return jobs_.back(); }
  const Job& back() const { return jobs_.back(); }

  void push_back(Job job);
  void clear();
  void erase(std::size_t position);
  // Jobs taken out of the table, to be put back where they stood.
  struct Taken {
    Job job;
    std::uint64_t ordinal = 0;
  };
  // The jobs at these positions (rising), in one pass over what lies between
  // the first and the last of them.
  std::vector<Taken> take(const std::vector<std::size_t>& positions);
  void restore(std::vector<Taken> taken);
  // Removes every job `remove` holds true for, keeping the order of the rest.
  // Returns how many went.
  std::size_t erase_if(const std::function<bool(const Job&)>& remove);

  // The first job in table order whose id equals `id` byte for byte.
  Job* find(std::string_view id);
  const Job* find(std::string_view id) const;

  // In table order, the positions of the active jobs: few, whatever the
  // table holds.
  std::vector<std::size_t> active_positions() const;
  // In table order, the positions of every job that is active or holds a
  // result or memory: no other job counts for the memory estimate. A
  // finished job that holds neither never counts again.
  std::vector<std::size_t> live_positions() const;

  // False for a second look at expiry within the same clock second and
  // retention: a result kept at least a second cannot have expired since.
  bool expiry_due(std::uint64_t now, std::uint64_t retention);

 private:
  std::optional<std::size_t> position_of(std::uint64_t ordinal) const;
  // The index entry of the job at `position`, before it leaves.
  void forget(std::size_t position);
  void index_from_scratch() const;

  std::deque<Job> jobs_;
  // Parallel to `jobs_`, rising: each job's number of entry.
  std::deque<std::uint64_t> ordinals_;
  std::uint64_t next_ordinal_ = 0;
  // The first job of each id. A job's id changed in place, or a duplicate
  // left alone, is found by a scan, after which the index is made again.
  mutable std::unordered_map<std::string, std::uint64_t> index_;
  // Rising entry numbers of the jobs that may be active, and of the finished
  // ones that may hold memory. A job leaves the first for the second, or
  // for neither, when a walk finds it finished; a finished job that holds
  // nothing leaves the second as it is met.
  mutable std::vector<std::uint64_t> active_;
  mutable std::vector<std::uint64_t> holding_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> expiry_looked_;
};

inline constexpr std::uint64_t finished_job_removal_age = 86'400;

// The first job whose id equals `id` byte for byte.
Job* find_job(JobTable& table, std::string_view id);
const Job* find_job(const JobTable& table, std::string_view id);

// The one way a job ends: a value completes it; an error cancels it when its
// code is REQUEST_CANCELLED and fails it otherwise.
void finish_job(Job& job, const Result<json::Value>& outcome, std::uint64_t now);

// The result goes, and `reason` says why in the record.
void drop_job_result(Job& job, std::string_view reason);

// What the releasable results hold, that of `spared` left out.
std::uint64_t releasable_result_bytes(const JobTable& table, std::string_view spared = {});
// Drops releasable results, oldest first and never that of `spared`, until
// the table's estimate has fallen by `excess` or none is left. Each says
// RESULT_MEMORY_LIMIT. Returns the ids of the jobs whose result went.
std::vector<std::string> release_held_results(JobTable& table, std::uint64_t excess, std::string_view spared = {});
// Once a new job's record is durable: the releasable results that make the
// room it was admitted into go, as far as the table's estimate passes
// `max_memory_bytes`. Returns the ids of the jobs whose result went.
std::vector<std::string> release_results_over_budget(JobTable& table, std::uint64_t max_memory_bytes);

// A request answering from the job holds it, and lets go of it; one that
// asked for the job (`asked`) has had its end as it lets go, whether it took
// its answer or its client went away. True when that made an unread end had.
void hold_job(Job& job, bool asked);
bool let_go_of_job(Job& job, bool asked);
// The job's end was had (its answer read back, or its request answered).
// True when it was unread: its record says so from now on.
bool mark_end_had(Job& job);

// A finished record that may leave the table to make room: no request
// answers from it, its admission is not in flight, and its end was had. A
// job answered 202 is never lost: an unread end stays for its retention.
bool record_displaceable(const Job& job);
// In table order, the first `count` displaceable records but that of `spared`;
// fewer when the table holds fewer.
std::vector<std::size_t> displaceable_positions(const JobTable& table, std::size_t count, std::string_view spared = {});
// The records that must go, beside the releasable results, for the table's
// estimate to fall by `excess`: the results first, then the oldest
// displaceable records. None when the results are enough; nothing when all of
// them together would not do.
std::optional<std::vector<std::size_t>> records_making_room(const JobTable& table, std::uint64_t excess,
                                                            std::string_view spared = {});

// What made room: the jobs whose result went, and the records that left the table.
struct MadeRoom {
  std::vector<std::string> released;
  std::vector<std::string> displaced;
};

// Finishes the job of that id (an id no longer in the table drops the
// outcome). When the table then exceeds `max_memory_bytes`, releasable
// results and displaceable records make room, then the unread results that
// the fair-share order takes for the job's owner (from anybody, for an
// answer a connected client waits for); where that cannot free enough, the
// new result fails with RESULT_MEMORY_LIMIT.
MadeRoom store_job_result(JobTable& table, std::string_view id, const Result<json::Value>& outcome, std::uint64_t now,
                          std::uint64_t max_memory_bytes);

// A result that a request answers from stays until it has let go.
// Returns the ids of the jobs whose result went.
std::vector<std::string> expire_job_results(JobTable& table, std::uint64_t now, std::uint64_t retention);

// What each job of the table counts for in its memory estimate, beside its result.
inline constexpr std::uint64_t job_record_memory = 4'096;
// What the table counts for in its memory estimate whatever it holds.
inline constexpr std::uint64_t table_base_memory = 25'165'824;

std::uint64_t job_memory_estimate(const json::Value& request, const InferenceTarget& target);
// The table's estimate, with a new job of estimate `new_job` when given, and
// the jobs whose room is kept for them (`kept`) as if they stood in it.
std::uint64_t queue_memory_estimate(const JobTable& table, std::optional<std::uint64_t> new_job,
                                    std::span<const std::uint64_t> kept = {});
// The largest estimate a job can ever be admitted with under `max_memory_bytes`:
// alone in an empty table. Zero when the table's own base leaves no room.
std::uint64_t largest_admissible_estimate(std::uint64_t max_memory_bytes);

std::size_t count_owner_active_jobs(const JobTable& table, std::string_view subject);
std::size_t count_active_jobs(const JobTable& table);

// The queue view: the record, then `result_info` and `timings`, and
// `engine_output` for a job that failed on an engine start that printed
// lines, or whose request the engine refused saying why.
json::Value job_view_value(const Job& job, std::uint64_t now, std::uint64_t retention);

// {"id","status","receipt","model_fingerprint","context","links"}.
json::Value job_acceptance_value(const Job& job, std::string_view receipt);

// The administrator, the owner, or whoever shows the job's receipt in
// `x-job-receipt`; UNKNOWN_JOB (404) for anyone else, as for a missing job.
Result<void> authorize_job_access(const Job& job, const Auth& auth, std::optional<std::string_view> receipt);

// An end its owner has not had: the job finished, and neither its request
// nor a read of it has had its answer. Kept across a restart.
bool end_unread(const Job& job);

// What the job files keep of the job.
KeptJobRecord kept_job_record(const Job& job);

// A record read back at start: work that was queued or running failed with
// SERVER_RESTARTED, and its end is unread; a completed job's result, kept
// in memory only, is lost. An end stays unread or had as it was kept.
void restore_kept_record(KeptJobRecord& record, std::uint64_t now);
// The job of a record restored so.
Job restored_job(KeptJobRecord record);

}  // namespace tavrin
