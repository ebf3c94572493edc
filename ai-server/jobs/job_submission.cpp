#include "ai-server/jobs/job_submission.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "ai-core/jobs/job_limits.hpp"
#include "ai-core/jobs/job_room.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/front_door/body_budget.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/job_hold.hpp"
#include "ai-server/jobs/job_target.hpp"
#include "ai-server/jobs/submission_identity.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view receipt_label = "receipt:";

// What admission gave: the acceptance, and the change to await before it is
// answered, for a job whose record is not yet durable.
struct Admission {
  json::Value acceptance;
  std::string id;
  std::optional<std::uint64_t> change;
  // The job is this submission's own, rather than a repeat's.
  bool admitted = false;
  // The records this admission took out to make room: gone for good once the
  // new record is durable, put back where they stood if it is not.
  std::vector<JobTable::Taken> displaced;
  // The caller's, when it answers from the job itself.
  JobHold hold;
};

std::string receipt_of(const SharedData& shared, std::string_view id) {
  return keyed_hmac_hex(shared.security->secret, std::string(receipt_label) + std::string(id));
}

// Under the shared-data lock: the answer to a repeat, from the job it reached.
Admission repeat_admission(const AppState& state, const SharedData& shared, Job& job, bool followed,
                           const JobReached& reached) {
  Admission repeat;
  repeat.acceptance = job_acceptance_value(job, receipt_of(shared, job.metadata.id));
  repeat.id = job.metadata.id;
  // Admitted by a request that still waits for its record: answered once that is durable.
  if (job.awaiting_record) repeat.change = last_job_change(state);
  if (followed) repeat.hold = JobHold(state, job, JobHold::Kind::asked);
  if (reached) reached(job);
  return repeat;
}

// Under the shared-data lock, the table's room for the job: the server
// takes new work, and the table's rules grant it. Results past their
// retention go first, so that what is counted is what stays.
Result<JobRoom> table_room(const AppState& state, SharedData& shared, const RoomAsk& ask) {
  if (shared.updating) return fail(503, "SERVER_MAINTENANCE");
  if (shared.storage_busy) return fail(503, "COMPONENT_STORAGE_BUSY");
  const std::uint64_t now = state.clock();
  expire_results_noting_changes(state, now);
  return admission_room(shared.jobs, shared.job_turns, ask, *shared.settings, job_record_limit, now);
}

json::Value qualification_value(const json::Value& qualification) {
  using json::member_or_null;
  json::Object value;
  value["evidence"] = member_or_null(qualification, "evidence");
  value["assertion_ids"] = member_or_null(qualification, "assertion_ids");
  value["evidence_ids"] = member_or_null(qualification, "evidence_ids");
  return value;
}

// The new job, queued, as its record and memory begin.
Job new_job(const AppState& state, const Auth& auth, const Submission& submission, SubmissionIdentity& identity,
            JobTarget target, json::Value request, Provenance provenance, std::uint64_t estimate,
            const std::string& receipt) {
  Job job;
  Metadata& record = job.metadata;
  record.owner = auth.subject;
  record.fingerprint = std::move(identity.fingerprint);
  record.submission_fingerprint = std::move(identity.submission_fingerprint);
  record.idempotency = std::move(identity.idempotency);
  record.receipt_hash = sha256_hex(receipt);
  record.created_at = state.clock();
  record.status = JobStatus::queued;
  record.model = target.target.model.id;
  record.engine = target.target.engine.id;
  record.profile_revision = target.target.profile.revision;
  record.priority = submission.priority;
  record.kind = submission.kind;
  record.client_metadata = std::move(provenance);
  record.admission_context = target.target.profile.context;
  record.admission_model_fingerprint = std::move(target.model_fingerprint);
  if (target.target.qualification) record.qualification = qualification_value(*target.target.qualification);
  job.target = std::make_shared<const InferenceTarget>(std::move(target.target));
  job.request = std::move(request);
  job.result_bytes = estimate;
  return job;
}

// Under the shared-data lock, once a new job's record is durable (a chat's
// at once): the delivered results that make the room it was admitted into.
void release_results_over_budget(const AppState& state, JobTable& jobs) {
  const std::uint64_t budget = state.shared->value.settings->max_memory_bytes;
  for (const std::string& id : tavrin::release_results_over_budget(jobs, budget))
    if (const Job* job = find_job(jobs, id)) note_job_changed(state, *job);
}

// Under the shared-data lock, the durability: the unread results over
// their owners' part that the room takes go, the records at `room` leave
// for the new job, which enters the table awaiting its record; the record
// and their removal are noted for one write.
Admission enter_job(const AppState& state, SharedData& shared, Job job, const JobRoom& room,
                    const std::string& receipt, bool followed, const JobReached& reached) {
  Admission admission;
  admission.id = job.metadata.id;
  admission.acceptance = job_acceptance_value(job, receipt);
  admission.admitted = true;
  for (const std::size_t position : room.dropped) {
    drop_unread_result(shared.jobs[position]);
    note_job_changed(state, shared.jobs[position]);
  }
  admission.displaced = shared.jobs.take(room.records);
  std::vector<std::string> displaced;
  for (const JobTable::Taken& gone : admission.displaced) displaced.push_back(gone.job.metadata.id);
  shared.jobs.push_back(std::move(job));
  Job& admitted = shared.jobs.back();
  // A chat answered on its connection keeps nothing for later: it runs
  // without waiting for its record, which is written when the disk takes it.
  if (followed) {
    note_job_admitted(state, admitted, displaced, AdmissionRecord::when_room);
    release_results_over_budget(state, shared.jobs);
    state.job_wake->raise();
  } else {
    admission.change = note_job_admitted(state, admitted, displaced);
  }
  if (followed) admission.hold = JobHold(state, admitted, JobHold::Kind::asked);
  if (reached) reached(admitted);
  return admission;
}

// The admission's steps, in their order: identity and repeat, target,
// limits, memory, durability. The first refusal is the answer; it leaves the
// table as it was, but for results whose retention had run out and the turn
// that a job refused for memory keeps.
Result<Admission> admit_job(const AppState& state, const HttpRequest& headers, const Auth& auth,
                            const Submission& submission, bool followed, const JobReached& reached) {
  auto identity = identify_submission(state, headers, auth, submission);
  if (!identity) return std::unexpected(identity.error());
  {
    std::lock_guard lock(state.shared->mutex);
    SharedData& shared = state.shared->value;
    auto same = find_same_submission(shared, auth, *identity);
    if (!same) return std::unexpected(same.error());
    if (*same) return repeat_admission(state, shared, **same, followed, reached);
  }
  auto request = engine_form(state, auth, submission);
  if (!request) return std::unexpected(request.error());
  const auto text = fingerprint_text(submission, *request, *identity);
  if (!text) return std::unexpected(text.error());

  std::lock_guard lock(state.shared->mutex);
  SharedData& shared = state.shared->value;
  auto repeat = find_repeat(shared, auth, *identity, *text);
  if (!repeat) return std::unexpected(repeat.error());
  if (*repeat) return repeat_admission(state, shared, **repeat, followed, reached);
  auto provenance = submission_provenance(shared, auth, *identity);
  if (!provenance) return std::unexpected(provenance.error());

  auto target = job_target(state, shared, submission.api, *request, identity->expected_fingerprint);
  if (!target) return std::unexpected(target.error());

  const std::uint64_t estimate = job_memory_estimate(*request, target->target);
  const RoomAsk ask{auth.subject, identity->submission_fingerprint, estimate, followed};
  auto room = table_room(state, shared, ask);
  if (!room) return std::unexpected(room.error());

  // A job kept for later that is admitted now could not be kept across a restart.
  if (!followed)
    if (auto refused = job_file_refusal(state)) return std::unexpected(std::move(*refused));
  const std::string id = new_uuid_v4();
  const std::string receipt = receipt_of(shared, id);
  Job job = new_job(state, auth, submission, *identity, std::move(*target), std::move(*request),
                    std::move(*provenance), estimate, receipt);
  job.metadata.id = id;
  return enter_job(state, shared, std::move(job), *room, receipt, followed, reached);
}

// The admission of a request decoded from a large body, whose documents it
// writes and signs whole, runs on the blocking pool as its decoding did.
asio::awaitable<Result<Admission>> admit_off_the_connection(const AppState& state, const HttpRequest& headers,
                                                            const Auth& auth, const Submission& submission,
                                                            bool followed, JobReached reached) {
  if (headers.decoded_body_bytes <= pooled_decoding_bytes)
    co_return admit_job(state, headers, auth, submission, followed, reached);
  // Named first: g++ 12 miscompiles a call awaited in place.
  auto admitting =
      run_body_work_in_place([&] { return admit_job(state, headers, auth, submission, followed, reached); });
  co_return co_await std::move(admitting);
}

// The admission, once the job's record is durable.
asio::awaitable<Result<Admission>> admit_durably(const AppState& state, const HttpRequest& headers, const Auth& auth,
                                                 const Submission& submission, bool followed,
                                                 JobReached reached = {}) {
  auto admitting = admit_off_the_connection(state, headers, auth, submission, followed, std::move(reached));
  auto admission = co_await std::move(admitting);
  // Admitted or refused, the request's body no longer counts as one in flight:
  // an admitted job's request counts in the queue's memory from now on.
  if (headers.body_hold) headers.body_hold->release();
  if (!admission || !admission->change) co_return std::move(admission);
  // An acceptance only for a job whose record is durable. A job still
  // awaiting its record once the change has gone was refused, or its write
  // is in doubt; one that has left the table since was durable if its
  // admitter had not taken it out, which only this admission does.
  auto durable = co_await job_changes_durable(state, *admission->change);
  std::lock_guard lock(state.shared->mutex);
  JobTable& jobs = state.shared->value.jobs;
  const Job* job = find_job(jobs, admission->id);
  const bool kept = job ? !job->awaiting_record : durable && admission->admitted;
  if (!kept) {
    // Neither durable nor refused: a start may read its line, so the job
    // stays, and its caller is told which job to follow.
    if (job && !job_admission_refused(state, admission->id))
      co_return std::unexpected(job_in_doubt_error(
          admission->id, std::string(json::member(admission->acceptance, "receipt")->get_string())));
    std::optional<ApiError> refusal;
    if (admission->admitted) {
      // Never written, so never picked: the job goes as if it had not come,
      // and the records that made room for it come back.
      jobs.erase_if([&](const Job& held) { return held.awaiting_record && held.metadata.id == admission->id; });
      jobs.restore(std::move(admission->displaced));
      refusal = forget_refused_job(state, admission->id);
    }
    if (!durable) refusal = durable.error();
    co_return std::unexpected(job_file_error(refusal.value_or(storage_unavailable_error())));
  }
  if (admission->admitted) {
    release_results_over_budget(state, jobs);
    state.job_wake->raise();
  }
  co_return std::move(admission);
}

}  // namespace

asio::awaitable<Result<json::Value>> submit_job(const AppState& state, const HttpRequest& headers, const Auth& auth,
                                                const Submission& submission) {
  auto admitting = admit_durably(state, headers, auth, submission, false);
  auto admission = co_await std::move(admitting);
  if (!admission) co_return std::unexpected(admission.error());
  co_return std::move(admission->acceptance);
}

asio::awaitable<Result<FollowedSubmission>> submit_followed_job(const AppState& state, const HttpRequest& headers,
                                                                const Auth& auth, const Submission& submission,
                                                                JobReached reached) {
  auto admitting = admit_durably(state, headers, auth, submission, true, std::move(reached));
  auto admission = co_await std::move(admitting);
  if (!admission) co_return std::unexpected(admission.error());
  co_return FollowedSubmission{std::move(admission->acceptance), std::move(admission->hold)};
}

std::uint64_t submission_body_limit(std::uint64_t max_memory_bytes) {
  const std::uint64_t largest = largest_admissible_estimate(max_memory_bytes);
  // A body's text is longer than its value only by white space and escapes
  // (`\n` is two bytes for one, `\u00e9` six for two): an eighth more lets
  // ordinary text through, while text escaped past that is refused unread.
  return largest + largest / 8;
}

Result<std::size_t> submission_head_check(const AppState& state, const HttpRequest& head, std::size_t limit) {
  const std::uint64_t most = submission_body_limit(state.settings_snapshot()->max_memory_bytes);
  const auto length = head.header("content-length");
  std::uint64_t announced = 0;
  if (length && std::from_chars(length->data(), length->data() + length->size(), announced).ec == std::errc() &&
      announced > most)
    return std::unexpected(ApiError{"REQUEST_TOO_LARGE", 413});
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, most));
}

}  // namespace tavrin::server
