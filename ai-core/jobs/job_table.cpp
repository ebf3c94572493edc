/*
 * Keeps jobs in order of entry and accounts for the memory that they and their results take. A job
 * gets a rising ordinal when it enters; the id index and the lists of active and memory-holding
 * jobs name it by that ordinal, so jobs can leave or come back without those lists being
 * renumbered, and stale entries are dropped when the lists are next walked. A job's status,
 * holders and delivered flag decide what release, displacement and expiry may take from it.
 * Storing a result joins these steps: finish the job, estimate the table, then make room if the
 * budget is passed. The last functions build the views callers get and carry records across a
 * restart.
 */
#include "ai-core/jobs/job_table.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "ai-core/engine/engine_stream.hpp"
#include "ai-core/jobs/job_limits.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin {

namespace {

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

// Sums stop at the largest value instead of wrapping, so an estimate too big to count cannot come
// out small and pass for one within the budget.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > most - b ? most : a + b; }
// The limit is tested by division because the product itself could wrap; b is checked first so
// that zero never divides.
std::uint64_t times(std::uint64_t a, std::uint64_t b) { return b != 0 && a > most / b ? most : a * b; }

// Memory, or a share of the room: an unread end counts against its owner.
bool holds_memory(const Job& job) { return job.result_bytes != 0 || job.result.has_value() || !job.delivered; }

// A clock that was set back gives an age of zero, not a huge one that would expire a fresh result
// at once.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

json::Value optional_number(bool present, std::uint64_t value) { return present ? json::Value(value) : json::Value(); }

// Tells what became of the result, judged from the status first and, for a completed job, from
// whether the result is still in memory. A completed job without a result and without a recorded
// reason is "unknown"; a reason other than the two named here is also "unknown", but is still
// passed on in `reason`.
json::Value result_info_value(const Job& job, std::uint64_t retention) {
  const Metadata& record = job.metadata;
  json::Value state;
  json::Value reason;
  switch (record.status) {
    case JobStatus::queued:
    case JobStatus::loading:
    case JobStatus::running:
      state = "pending";
      break;
    case JobStatus::cancelled:
      state = "not_produced";
      reason = json::text_or_null(record.error);
      break;
    case JobStatus::failed:
      state = "failed";
      reason = json::text_or_null(record.error);
      break;
    case JobStatus::completed:
      if (job.result) {
        state = "available";
      } else if (!record.result_unavailable) {
        state = "unknown";
      } else {
        const std::string& why = *record.result_unavailable;
        state = why == "RESULT_EXPIRED" ? "expired" : why == "RESULT_LOST_AFTER_RESTART" ? "lost_after_restart" : "unknown";
        reason = why;
      }
      break;
  }
  const bool available = state.is_string() && state.get_string() == "available";
  json::Object info;
  info["state"] = std::move(state);
  info["reason"] = std::move(reason);
  // An expiry time is given while the result can still be had. Completed at 1000 with a retention
  // of 86400, it reads 87400, the same second from which expire_job_results may drop it.
  info["expires_at"] = optional_number(available && record.completed_at.has_value(),
                                       add(record.completed_at.value_or(0), retention));
  return info;
}

// Splits a job's life at its start, at the time its execution was observed and at its end; a phase
// still running is measured up to `now`. Created at 100, started at 130, observed at 145 and
// completed at 205, it gives 30 waiting, 15 loading and 60 calculating. The differences are
// computed before their conditions are applied, so one that wraps because the clock went back is
// thrown away and shown as null.
json::Value timings_value(const Metadata& record, std::uint64_t now) {
  const std::uint64_t end_wait = record.started_at.value_or(now);
  const std::uint64_t end_load = record.execution ? record.execution->observed_at : now;
  const std::uint64_t end_run = record.completed_at.value_or(now);
  json::Object timings;
  timings["waiting_seconds"] =
      optional_number((record.status == JobStatus::queued || record.started_at) && end_wait >= record.created_at,
                      end_wait - record.created_at);
  timings["loading_seconds"] =
      optional_number((record.status == JobStatus::loading || record.execution) && record.started_at &&
                          end_load >= record.started_at.value_or(0),
                      end_load - record.started_at.value_or(0));
  const std::uint64_t observed = record.execution ? record.execution->observed_at : 0;
  timings["calculation_seconds"] = optional_number(
      record.execution && (record.status == JobStatus::running || record.completed_at) && end_run >= observed,
      end_run - observed);
  timings["running_at"] = optional_number(record.execution.has_value(), observed);
  return timings;
}

}  // namespace

JobTable::JobTable(std::initializer_list<Job> jobs) {
  for (const Job& job : jobs) push_back(job);
}

JobTable::JobTable(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) push_back(Job{});
}

// The job joins the active list whatever its status; the next active_positions call moves a
// finished one to the holding list or lets it go. With a duplicate id the index keeps the job that
// came first, as a search from the front would.
void JobTable::push_back(Job job) {
  const std::uint64_t ordinal = next_ordinal_++;
  index_.try_emplace(job.metadata.id, ordinal);
  jobs_.push_back(std::move(job));
  ordinals_.push_back(ordinal);
  active_.push_back(ordinal);
}

// The ordinal counter is not set back, so a job added later cannot share an ordinal with one taken
// out before.
void JobTable::clear() {
  jobs_.clear();
  ordinals_.clear();
  index_.clear();
  active_.clear();
  holding_.clear();
  expiry_looked_.reset();
}

// Must run while the job still stands at `position`. The entry goes only if it names this very
// job: with two jobs of one id, removing the later one must leave the index pointing at the first.
void JobTable::forget(std::size_t position) {
  if (auto entry = index_.find(jobs_[position].metadata.id); entry != index_.end() && entry->second == ordinals_[position])
    index_.erase(entry);
}

// The active and holding lists are left as they are; their entry for this ordinal finds no
// position any more and is dropped on the next walk.
void JobTable::erase(std::size_t position) {
  forget(position);
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(position));
  ordinals_.erase(ordinals_.begin() + static_cast<std::ptrdiff_t>(position));
}

// Takes jobs out with their ordinals, so that restore can put them back where they stood. The
// positions must be rising, without repeats and within the table, as the walk compares them with
// the next one only. Taking 1 and 3 from A B C D E moves C into place 1 and then erases places 2
// and 3, which leaves A C E.
std::vector<JobTable::Taken> JobTable::take(const std::vector<std::size_t>& positions) {
  std::vector<Taken> taken;
  if (positions.empty()) return taken;
  taken.reserve(positions.size());
  // The jobs between the first and the last taken close up; the deque's
  // erase of the gap then moves whichever side of it is shorter.
  const std::size_t first = positions.front();
  const std::size_t last = positions.back();
  std::size_t kept = first;
  std::size_t next = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (next < positions.size() && positions[next] == i) {
      forget(i);
      taken.push_back(Taken{std::move(jobs_[i]), ordinals_[i]});
      ++next;
      continue;
    }
    jobs_[kept] = std::move(jobs_[i]);
    ordinals_[kept] = ordinals_[i];
    ++kept;
  }
  const auto from = static_cast<std::ptrdiff_t>(kept);
  const auto to = static_cast<std::ptrdiff_t>(last + 1);
  jobs_.erase(jobs_.begin() + from, jobs_.begin() + to);
  ordinals_.erase(ordinals_.begin() + from, ordinals_.begin() + to);
  return taken;
}

namespace {

// A taken job's entry may not have been met since it left: it stays one.
void insert_ordinal(std::vector<std::uint64_t>& ordinals, std::uint64_t ordinal) {
  const auto at = std::lower_bound(ordinals.begin(), ordinals.end(), ordinal);
  if (at == ordinals.end() || *at != ordinal) ordinals.insert(at, ordinal);
}

}  // namespace

// Undoes a take, even if jobs were added or removed in between, because places are found by
// ordinal. The order in which the taken jobs are handed over does not matter.
void JobTable::restore(std::vector<Taken> taken) {
  if (taken.empty()) return;
  std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) { return a.ordinal < b.ordinal; });
  for (const Taken& back : taken) {
    // If a later job of the same id has the index entry, the earlier one coming back takes it
    // over, which keeps the rule that the first job of an id is the one found.
    if (auto entry = index_.find(back.job.metadata.id); entry == index_.end() || entry->second > back.ordinal)
      index_.insert_or_assign(back.job.metadata.id, back.ordinal);
    if (job_is_active(back.job.metadata.status))
      insert_ordinal(active_, back.ordinal);
    else if (holds_memory(back.job))
      insert_ordinal(holding_, back.ordinal);
  }
  // Their results may be due by now.
  expiry_looked_.reset();
  // What stands from the first one's place on is merged with them.
  const auto from = std::lower_bound(ordinals_.begin(), ordinals_.end(), taken.front().ordinal) - ordinals_.begin();
  // The tail is moved out and merged back by ordinal, which keeps the table sorted as position_of
  // needs. With 1, 4, 6 standing and 3, 5 coming back, 4 and 6 are set aside and the table becomes
  // 1, 3, 4, 5, 6.
  std::vector<Job> rest(std::make_move_iterator(jobs_.begin() + from), std::make_move_iterator(jobs_.end()));
  std::vector<std::uint64_t> rest_ordinals(ordinals_.begin() + from, ordinals_.end());
  jobs_.erase(jobs_.begin() + from, jobs_.end());
  ordinals_.erase(ordinals_.begin() + from, ordinals_.end());
  std::size_t r = 0;
  for (Taken& back : taken) {
    for (; r < rest.size() && rest_ordinals[r] < back.ordinal; ++r) {
      jobs_.push_back(std::move(rest[r]));
      ordinals_.push_back(rest_ordinals[r]);
    }
    jobs_.push_back(std::move(back.job));
    ordinals_.push_back(back.ordinal);
  }
  for (; r < rest.size(); ++r) {
    jobs_.push_back(std::move(rest[r]));
    ordinals_.push_back(rest_ordinals[r]);
  }
}

// Returns how many jobs left. The first job that stays is put to `remove` twice, once by each
// loop, so the predicate must give the same answer both times and not count its calls.
std::size_t JobTable::erase_if(const std::function<bool(const Job&)>& remove) {
  const std::size_t before = jobs_.size();
  // The oldest jobs go first as a rule: those at the front leave without moving the rest.
  while (!jobs_.empty() && remove(jobs_.front())) {
    forget(0);
    jobs_.pop_front();
    ordinals_.pop_front();
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < jobs_.size(); ++i) {
    if (remove(jobs_[i])) {
      forget(i);
      continue;
    }
    if (kept != i) {
      jobs_[kept] = std::move(jobs_[i]);
      ordinals_[kept] = ordinals_[i];
    }
    ++kept;
  }
  // The places past `kept` hold jobs that were moved from or removed; both containers are cut to
  // the same length so that they stay parallel.
  jobs_.resize(kept);
  ordinals_.resize(kept);
  return before - kept;
}

// Gives a job's present place, or nothing once it has left. This relies on the ordinals rising
// through the table.
std::optional<std::size_t> JobTable::position_of(std::uint64_t ordinal) const {
  if (ordinals_.empty() || ordinal < ordinals_.front()) return std::nullopt;
  // Jobs mostly leave from the front, so the entry number usually tells the place.
  if (const std::uint64_t guess = ordinal - ordinals_.front(); guess < ordinals_.size() && ordinals_[guess] == ordinal)
    return static_cast<std::size_t>(guess);
  // Gaps make the guess miss. With ordinals 5, 6, 8, ordinal 6 is found at guess 1, but 8 guesses
  // place 3, past the end, and is found here at place 2.
  const auto at = std::lower_bound(ordinals_.begin(), ordinals_.end(), ordinal);
  if (at == ordinals_.end() || *at != ordinal) return std::nullopt;
  return static_cast<std::size_t>(at - ordinals_.begin());
}

// Walks from the front and does not overwrite, so the first job of an id wins here too.
void JobTable::index_from_scratch() const {
  index_.clear();
  for (std::size_t i = 0; i < jobs_.size(); ++i) index_.try_emplace(jobs_[i].metadata.id, ordinals_[i]);
}

// An index hit is trusted only after the job at that place is seen to bear the id, since an id can
// be changed in the table after the job was added. Otherwise the table is searched, and a job
// found that way has the index rebuilt; an unknown id therefore costs a full walk.
const Job* JobTable::find(std::string_view id) const {
  if (auto entry = index_.find(std::string(id)); entry != index_.end())
    if (auto position = position_of(entry->second); position && jobs_[*position].metadata.id == id)
      return &jobs_[*position];
  for (const Job& job : jobs_)
    if (job.metadata.id == id) {
      index_from_scratch();
      return &job;
    }
  return nullptr;
}

Job* JobTable::find(std::string_view id) { return const_cast<Job*>(std::as_const(*this).find(id)); }

namespace {


}  // namespace

// Rising positions of the jobs in progress. Though const, it compacts the active list and moves
// jobs that have ended since the last call to the holding list, so two readers must not run it at
// the same time.
std::vector<std::size_t> JobTable::active_positions() const {
  std::vector<std::size_t> positions;
  std::vector<std::uint64_t> finished;
  std::size_t kept = 0;
  for (const std::uint64_t ordinal : active_) {
    const auto position = position_of(ordinal);
    if (!position) continue;
    const Job& job = jobs_[*position];
    if (!job_is_active(job.metadata.status)) {
      if (holds_memory(job)) finished.push_back(ordinal);
      continue;
    }
    active_[kept++] = ordinal;
    positions.push_back(*position);
  }
  active_.resize(kept);
  if (!finished.empty()) {
    const std::size_t middle = holding_.size();
    holding_.insert(holding_.end(), finished.begin(), finished.end());
    // Both parts are already in ordinal order, so a merge is enough to keep the holding list
    // sorted, which insert_ordinal and live_positions depend on.
    std::inplace_merge(holding_.begin(), holding_.begin() + static_cast<std::ptrdiff_t>(middle), holding_.end());
  }
  return positions;
}

// Rising positions of the jobs that matter to the memory estimate: those in progress and ended
// ones with a result or an unread end. The active list must be walked first, because that is what
// hands newly ended jobs to the holding list; otherwise their results would be missed in this
// count.
std::vector<std::size_t> JobTable::live_positions() const {
  const std::vector<std::size_t> active = active_positions();
  std::vector<std::size_t> holding;
  std::size_t kept = 0;
  for (const std::uint64_t ordinal : holding_) {
    const auto position = position_of(ordinal);
    if (!position || !holds_memory(jobs_[*position])) continue;
    holding_[kept++] = ordinal;
    holding.push_back(*position);
  }
  holding_.resize(kept);
  std::vector<std::size_t> positions(active.size() + holding.size());
  std::merge(active.begin(), active.end(), holding.begin(), holding.end(), positions.begin());
  return positions;
}

Job* find_job(JobTable& table, std::string_view id) { return table.find(id); }

const Job* find_job(const JobTable& table, std::string_view id) { return table.find(id); }

namespace {

// The list's storage goes too: a full table keeps tens of thousands of records.
void release_output(Job& job) { std::vector<json::Value>().swap(job.output); }

}  // namespace

// Ends a job either way and frees its request and target, which are needed no longer. It can be
// called again on a completed job: store_job_result does so to turn a result that finds no room
// into a failure.
void finish_job(Job& job, const Result<json::Value>& outcome, std::uint64_t now) {
  job.metadata.completed_at = now;
  job.request.reset();
  job.target.reset();
  if (!outcome) {
    job.metadata.status = outcome.error().code == "REQUEST_CANCELLED" ? JobStatus::cancelled : JobStatus::failed;
    job.metadata.error = outcome.error().code;
    job.result.reset();
    release_output(job);
    job.result_bytes = 0;
    return;
  }
  job.metadata.status = JobStatus::completed;
  // From here result_bytes is the measured size of the result and the collected output, in place
  // of whatever was counted while the job was active.
  std::uint64_t bytes = json_value_footprint(*outcome);
  for (const json::Value& item : job.output) bytes = add(bytes, json_value_footprint(item));
  job.result_bytes = bytes;
  job.result = *outcome;
}

// The job stays completed; only its result goes, and the reason is what result_info_value later
// shows.
void drop_job_result(Job& job, std::string_view reason) {
  job.result.reset();
  release_output(job);
  job.result_bytes = 0;
  job.metadata.result_unavailable = std::string(reason);
}

// A result may go when its end was delivered and nobody holds the job; an unread one is left to
// the fair-share order.
bool result_releasable(const Job& job) {
  return !job_is_active(job.metadata.status) && job.result && job.delivered && job.holders == 0;
}

namespace {

// In table order, the positions of the releasable results but that of `spared`.
std::vector<std::size_t> releasable_positions(const JobTable& table, std::string_view spared) {
  std::vector<std::size_t> positions;
  for (const std::size_t position : table.live_positions())
    if (result_releasable(table[position]) && table[position].metadata.id != spared) positions.push_back(position);
  return positions;
}

}  // namespace

std::uint64_t releasable_result_bytes(const JobTable& table, std::string_view spared) {
  std::uint64_t bytes = 0;
  for (const std::size_t position : releasable_positions(table, spared)) bytes = add(bytes, table[position].result_bytes);
  return bytes;
}

// Frees results from the front of the table until `excess` is covered, and returns the ids
// affected. With an excess of 50 and results of 30, 40 and 20, the first two go and the third
// stays. The positions remain valid throughout because dropping a result moves no job.
std::vector<std::string> release_held_results(JobTable& table, std::uint64_t excess, std::string_view spared) {
  std::vector<std::string> released;
  std::uint64_t freed = 0;
  for (const std::size_t position : releasable_positions(table, spared)) {
    if (freed >= excess) break;
    Job& job = table[position];
    freed = add(freed, job.result_bytes);
    drop_job_result(job, "RESULT_MEMORY_LIMIT");
    released.push_back(job.metadata.id);
  }
  return released;
}

std::vector<std::string> release_results_over_budget(JobTable& table, std::uint64_t max_memory_bytes) {
  const std::uint64_t total = queue_memory_estimate(table, std::nullopt);
  if (total <= max_memory_bytes) return {};
  return release_held_results(table, total - max_memory_bytes);
}

void hold_job(Job& job, bool asked) {
  ++job.holders;
  if (asked) ++job.answering;
}

// Call once for each hold_job, with the same `asked`, or the counts drift. True means that this
// call was the first to have the job's end, so its unread mark has just changed.
bool let_go_of_job(Job& job, bool asked) {
  if (job.holders > 0) --job.holders;
  if (!asked) return false;
  if (job.answering > 0) --job.answering;
  return mark_end_had(job);
}

// The old state is read before the flag is set; the other way round the answer would always be
// false.
bool mark_end_had(Job& job) {
  const bool unread = end_unread(job);
  job.delivered = true;
  return unread;
}

// A whole record may leave only when its job has ended, awaits no record, is held by nobody and
// its end was delivered.
bool record_displaceable(const Job& job) {
  if (job_is_active(job.metadata.status) || job.awaiting_record || job.holders != 0) return false;
  return job.delivered;
}

// Takes the earliest records first and may return fewer than `count`; the caller has to compare
// the size.
std::vector<std::size_t> displaceable_positions(const JobTable& table, std::size_t count, std::string_view spared) {
  std::vector<std::size_t> positions;
  for (std::size_t position = 0; position < table.size() && positions.size() < count; ++position)
    if (record_displaceable(table[position]) && table[position].metadata.id != spared) positions.push_back(position);
  return positions;
}

// An empty list means that releasable results alone cover the excess; no value means that even the
// records that may go are too few. The number of records is rounded up: a rest of two record
// shares and one byte asks for three.
std::optional<std::vector<std::size_t>> records_making_room(const JobTable& table, std::uint64_t excess,
                                                            std::string_view spared) {
  const std::uint64_t releasable = releasable_result_bytes(table, spared);
  if (releasable >= excess) return std::vector<std::size_t>{};
  // A record that goes takes its result with it, one of the releasable ones:
  // whatever it holds, each frees its record's share beyond them.
  const std::uint64_t records = (excess - releasable + job_record_memory - 1) / job_record_memory;
  if (records > table.size()) return std::nullopt;
  std::vector<std::size_t> positions = displaceable_positions(table, static_cast<std::size_t>(records), spared);
  if (positions.size() < records) return std::nullopt;
  return positions;
}

// Returns the ids of records displaced and of results released for the new one. If the id is
// unknown nothing is finished, but the table is still brought back within its budget where it can
// be.
MadeRoom store_job_result(JobTable& table, std::string_view id, const Result<json::Value>& outcome, std::uint64_t now,
                          std::uint64_t max_memory_bytes) {
  if (Job* job = find_job(table, id)) finish_job(*job, outcome, now);
  const std::uint64_t total = queue_memory_estimate(table, std::nullopt);
  if (total <= max_memory_bytes) return {};
  MadeRoom made;
  Job* stored = find_job(table, id);
  const bool completed = stored && stored->metadata.status == JobStatus::completed;
  // What nobody has had yet, and what is answered from now, stays: the
  // owners holding the most lose their unread results first, and the new
  // result goes where its own owner holds the most, or nothing else can.
  auto records = records_making_room(table, total - max_memory_bytes, id);
  // Reached when delivered results and records are not enough. Unread results are dropped before
  // any record is taken, because both lists of positions refer to the table as it stands now.
  if (!records && completed) {
    const auto claim = stored->answering != 0 ? FairShare::Claim::answer : FairShare::Claim::share;
    SharedRoom shared = room_beyond_records(table, stored->metadata.owner, 0, total - max_memory_bytes, max_memory_bytes,
                                            claim, id);
    for (const std::size_t position : shared.dropped) {
      drop_unread_result(table[position]);
      made.released.push_back(table[position].metadata.id);
    }
    if (!shared.dropped.empty()) records = std::move(shared.records);
  }
  // No room could be made: a completed job becomes failed with RESULT_MEMORY_LIMIT, which frees
  // its result, and the other jobs are left untouched. A job that had already failed or been
  // cancelled keeps its own error.
  if (!records) {
    if (completed) finish_job(*stored, std::unexpected(ApiError{"RESULT_MEMORY_LIMIT", 503}), now);
    return made;
  }
  // Taking records shifts the jobs behind them, so `stored` and the earlier positions must not be
  // used after this; the new job is spared by its id from here on.
  for (JobTable::Taken& gone : table.take(*records)) made.displaced.push_back(std::move(gone.job.metadata.id));
  const std::uint64_t left = queue_memory_estimate(table, std::nullopt);
  if (left > max_memory_bytes)
    for (std::string& released : release_held_results(table, left - max_memory_bytes, id))
      made.released.push_back(std::move(released));
  return made;
}

// Answers true once for a given pair of time and retention, so repeated calls within one second do
// not walk the table again. Restoring taken jobs clears the mark, since they may be due in that
// same second.
bool JobTable::expiry_due(std::uint64_t now, std::uint64_t retention) {
  const std::pair look{now, retention};
  if (expiry_looked_ == look) return false;
  expiry_looked_ = look;
  return true;
}

std::vector<std::string> expire_job_results(JobTable& table, std::uint64_t now, std::uint64_t retention) {
  std::vector<std::string> expired;
  if (!table.expiry_due(now, retention)) return expired;
  for (const std::size_t position : table.live_positions()) {
    Job& job = table[position];
    const Metadata& record = job.metadata;
    // A held result outlives its retention until the last holder lets go; a later call then drops
    // it.
    if (job_is_active(record.status) || !record.completed_at || job.holders != 0) continue;
    if (since(now, *record.completed_at) < retention || !job.result) continue;
    expired.push_back(record.id);
    drop_job_result(job, "RESULT_EXPIRED");
  }
  return expired;
}

// What a job is counted at before it has a result: the footprint of its request and of its target
// written as JSON.
std::uint64_t job_memory_estimate(const json::Value& request, const InferenceTarget& target) {
  const json::Value target_value =
      inference_target_value(target.qualification, target.model, target.engine, json::to_value(target.profile));
  return add(json_value_footprint(request), json_value_footprint(target_value));
}

// Adds the base, a record share for each job, the result bytes, the new job and the kept turns,
// and four times the largest single estimate among jobs in progress, the new one and the turns.
// Without base and records, active jobs of 10 and 30, a finished result of 50 and a new job of 20
// give 90 + 20 + 4 × 30 = 230. A finished result does not count towards the largest.
std::uint64_t queue_memory_estimate(const JobTable& table, std::optional<std::uint64_t> new_job,
                                    std::span<const std::uint64_t> kept) {
  std::uint64_t sum = 0;
  std::uint64_t largest = 0;
  for (const std::size_t position : table.live_positions()) {
    const Job& job = table[position];
    sum = add(sum, job.result_bytes);
    if (job_is_active(job.metadata.status)) largest = std::max(largest, job.result_bytes);
  }
  std::uint64_t jobs = add(table.size(), new_job ? 1 : 0);
  if (new_job) largest = std::max(largest, *new_job);
  std::uint64_t total = add(table_base_memory, new_job.value_or(0));
  for (const std::uint64_t estimate : kept) {
    jobs = add(jobs, 1);
    largest = std::max(largest, estimate);
    total = add(total, estimate);
  }
  total = add(total, times(job_record_memory, jobs));
  total = add(total, sum);
  return add(total, times(4, largest));
}

// The inverse of queue_memory_estimate for an empty table; a larger job could not be admitted
// however long it waited. Rounding down keeps it within the budget: 1003 bytes beyond the fixed
// part admit an estimate of 200.
std::uint64_t largest_admissible_estimate(std::uint64_t max_memory_bytes) {
  // Alone: base + one record + E + 4E.
  const std::uint64_t fixed = table_base_memory + job_record_memory;
  return max_memory_bytes < fixed ? 0 : (max_memory_bytes - fixed) / 5;
}

std::size_t count_owner_active_jobs(const JobTable& table, std::string_view subject) {
  const std::vector<std::size_t> active = table.active_positions();
  return static_cast<std::size_t>(std::count_if(active.begin(), active.end(), [&](std::size_t position) {
    return table[position].metadata.owner == subject;
  }));
}

std::size_t count_active_jobs(const JobTable& table) { return table.active_positions().size(); }

// It does not know who asks, so the caller must keep this view, with its engine fields, from
// anyone but the administrator.
json::Value job_view_value(const Job& job, std::uint64_t now, std::uint64_t retention) {
  json::Value view = job_metadata_value(job.metadata);
  json::Object& object = view.as_object();
  object["result_info"] = result_info_value(job, retention);
  object["timings"] = timings_value(job.metadata, now);
  // For the administrator only: an engine's lines may name paths and
  // devices, and its refusal may quote the request.
  if (job.start_failure && !job.start_failure->output.empty())
    object["engine_output"] = job.start_failure->output;
  else if (!job.engine_refusal.empty())
    object["engine_output"] = job.engine_refusal;
  if (job.start_failure && job.start_failure->process) object["engine_process"] = *job.start_failure->process;
  return view;
}

json::Value job_acceptance_value(const Job& job, std::string_view receipt) {
  const Metadata& record = job.metadata;
  json::Object links;
  links["self"] = "/api/v1/jobs/" + record.id;
  links["events"] = "/api/v1/jobs/" + record.id + "/events";
  json::Object acceptance;
  acceptance["id"] = record.id;
  acceptance["status"] = job_status_value(record.status);
  acceptance["receipt"] = receipt;
  acceptance["model_fingerprint"] = json::text_or_null(record.admission_model_fingerprint);
  acceptance["context"] = record.admission_context ? json::Value(*record.admission_context) : json::Value();
  acceptance["links"] = std::move(links);
  return acceptance;
}

// Lets in the administrator, the authenticated owner, or whoever shows the receipt, of which only
// the hash is stored and compared in constant time. A refusal reads as an unknown job, so it does
// not confirm that the id exists.
Result<void> authorize_job_access(const Job& job, const Auth& auth, std::optional<std::string_view> receipt) {
  if (auth.admin) return {};
  if (auth.authenticated && auth.subject == job.metadata.owner) return {};
  if (receipt && constant_time_equal(sha256_hex(*receipt), job.metadata.receipt_hash)) return {};
  return fail(404, "UNKNOWN_JOB");
}

bool end_unread(const Job& job) { return !job_is_active(job.metadata.status) && !job.delivered; }

// The unread mark is written only when it is true; a missing mark means that the end was had or
// the job is still in progress.
KeptJobRecord kept_job_record(const Job& job) {
  KeptJobRecord kept{job.metadata};
  if (end_unread(job)) kept.unread = true;
  return kept;
}

// Work in progress cannot survive a restart, so it becomes a failure that its owner has yet to
// read. Results live in memory, so a completed job loses its result, but one that had already
// expired keeps that earlier reason.
void restore_kept_record(KeptJobRecord& record, std::uint64_t now) {
  switch (record.status) {
    case JobStatus::queued:
    case JobStatus::loading:
    case JobStatus::running:
      record.status = JobStatus::failed;
      record.error = "SERVER_RESTARTED";
      record.completed_at = now;
      record.unread = true;
      break;
    case JobStatus::completed:
      if (!record.result_unavailable) record.result_unavailable = "RESULT_LOST_AFTER_RESTART";
      break;
    default:
      break;
  }
  if (!record.unread.value_or(false)) record.unread.reset();
}

Job restored_job(KeptJobRecord record) {
  Job job;
  // Worked out before the metadata is moved out of the record. A record still marked as in
  // progress counts as undelivered, so restore_kept_record should have run first to give it an
  // end.
  job.delivered = !job_is_active(record.status) && !record.unread.value_or(false);
  job.metadata = std::move(static_cast<Metadata&>(record));
  return job;
}

}  // namespace tavrin
