#include "ai-server/jobs/job_submission.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>

#include "ai-core/inference/reasoning.hpp"
#include "ai-core/inference/request.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/front_door/body_budget.hpp"
#include "ai-server/front_door/security.hpp"
#include "ai-server/jobs/inference_target.hpp"
#include "ai-server/jobs/job_hold.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view receipt_label = "receipt:";
constexpr std::size_t idempotency_key_limit = 128;

// A header that is absent, present as text, or present but not text.
struct HeaderReading {
  bool present = false;
  std::optional<std::string_view> text;
};

HeaderReading read_header(const HttpRequest& headers, std::string_view name) {
  return {headers.header(name).has_value(), header_text(headers, name)};
}


Result<std::optional<std::string_view>> checked_idempotency_key(const HeaderReading& key) {
  if (!key.present) return std::optional<std::string_view>{};
  if (!key.text || key.text->empty() || key.text->size() > idempotency_key_limit)
    return fail(400, "INVALID_IDEMPOTENCY_KEY");
  return key.text;
}

bool is_fingerprint_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string submission_document(const Submission& submission, const std::optional<RequestMetadata>& metadata,
                                const HeaderReading& expected) {
  json::Object document;
  document["api"] = submission.api;
  document["request"] = submission.request;
  document["priority"] = submission.priority;
  document["kind"] = submission.kind;
  if (metadata) document["client_metadata"] = request_metadata_value(*metadata);
  if (expected.text) document["expected_model_fingerprint"] = *expected.text;
  return json::write_compact(json::Value(std::move(document)));
}

std::string fingerprint_document(const Submission& submission, const json::Value& request,
                                 const std::optional<RequestMetadata>& metadata, const HeaderReading& expected) {
  json::Object document;
  document["request"] = request;
  document["priority"] = submission.priority;
  document["kind"] = submission.kind;
  if (expected.text) document["expected_model_fingerprint"] = *expected.text;
  if (metadata) document["client_metadata"] = request_metadata_value(*metadata);
  return json::write_compact(json::Value(std::move(document)));
}

Result<json::Value> engine_form(const AppState& state, const Auth& auth, const Submission& submission) {
  const EngineServices& services = *state.engine_services;
  if (submission.api == "chat_completions") {
    if (auto valid = validate_chat_request(submission.request); !valid)
      return std::unexpected(api_error_from_validation(valid.error()));
    return submission.request;
  }
  if (submission.api == "responses") return services.translate_responses_request(state, auth, submission.request);
  if (submission.api == "responses_input_tokens" && submission.kind == "count")
    return services.translate_input_tokens_request(state, auth, submission.request);
  return fail(400, "UNSUPPORTED_API");
}

std::optional<std::uint32_t> requested_window(const json::Value& request) {
  const json::Value* window = json::member(request, "context_window");
  if (!window) return std::nullopt;
  std::uint64_t value = 0;
  if (window->is_uint64())
    value = window->get_uint64();
  else if (window->is_int64() && window->get_int64() >= 0)
    value = static_cast<std::uint64_t>(window->get_int64());
  else
    return std::nullopt;
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// For a model without a capability document, its own capability list decides.
Result<void> check_offer_capabilities(const Offer& model, const json::Value& request) {
  const json::Value* messages = json::member(request, "messages");
  if (messages && json::write_compact(*messages).find("\"image_url\"") != std::string::npos &&
      !lists(model.capabilities, "vision"))
    return fail(400, "VISION_UNAVAILABLE");
  if (json::member(request, "tools") && !lists(model.capabilities, "tools")) return fail(400, "CAPABILITY_UNAVAILABLE");
  if (json::member(request, "response_format") && !lists(model.capabilities, "json_schema"))
    return fail(400, "CAPABILITY_UNAVAILABLE");
  return {};
}

using json::member_or_null;

json::Value qualification_value(const json::Value& qualification) {
  json::Object value;
  value["evidence"] = member_or_null(qualification, "evidence");
  value["assertion_ids"] = member_or_null(qualification, "assertion_ids");
  value["evidence_ids"] = member_or_null(qualification, "evidence_ids");
  return value;
}

std::optional<std::string> calling_key_name(const SharedData& shared, const Auth& auth) {
  if (!auth.authenticated || !auth.subject.starts_with("key:")) return std::nullopt;
  const auto& clients = shared.security->clients;
  const auto found = clients.find(auth.subject.substr(4));
  if (found == clients.end()) return std::nullopt;
  return found->second.name;
}

// The first job of this owner under this idempotency hash, optionally with
// this submission fingerprint too.
Job* find_repeat(JobTable& table, const Auth& auth, const std::string& hash, const std::string* submission_fingerprint) {
  for (Job& job : table) {
    const Metadata& record = job.metadata;
    if (record.owner != auth.subject || record.idempotency != hash) continue;
    if (submission_fingerprint && record.submission_fingerprint != *submission_fingerprint) continue;
    return &job;
  }
  return nullptr;
}

// What admission gave: the acceptance, and the change to await before it is
// answered, for a job whose record is not yet durable.
struct Admission {
  json::Value acceptance;
  std::string id;
  std::optional<std::uint64_t> change;
  // The job is this submission's own, rather than a repeat's.
  bool admitted = false;
  // The record this admission took out at the table's cap: gone for good
  // once the new record is durable, put back where it stood if it is not.
  std::optional<JobTable::Taken> displaced;
  // The caller's, when it answers from the job itself.
  JobHold hold;
};

// Under the shared-data lock.
Admission repeat_acceptance(const AppState& state, SharedData& shared, Job& job, bool followed) {
  Admission repeat;
  repeat.acceptance =
      job_acceptance_value(job, keyed_hmac_hex(shared.security->secret, std::string(receipt_label) + job.metadata.id));
  repeat.id = job.metadata.id;
  // Admitted by a request that still waits for its record: answered once that is durable.
  if (job.awaiting_record) repeat.change = last_job_change(state);
  if (followed) repeat.hold = JobHold(state.shared, job, JobHold::Kind::asked);
  return repeat;
}

// Under the shared-data lock: at the table's cap, the oldest finished record
// that may make room. Not one that a request answers from, nor one whose
// admission is in flight, nor one holding a result nobody has had.
std::optional<std::size_t> displaceable_record(const JobTable& jobs) {
  for (std::size_t position = 0; position < jobs.size(); ++position) {
    const Job& job = jobs[position];
    if (job_is_active(job.metadata.status) || job.awaiting_record || job.holders != 0) continue;
    if (job.result && !job.delivered) continue;
    return position;
  }
  return std::nullopt;
}

// Under the shared-data lock: room for a new job of estimate `estimate`, or
// QUEUE_FULL. At the table's cap the oldest record that may go is taken out,
// one for the new one. Over the memory budget only delivered results may
// make room, and they go once the new record is durable: records, and
// results nobody has had, never do.
Result<std::optional<JobTable::Taken>> take_room(JobTable& jobs, std::uint64_t estimate, std::uint64_t max_memory_bytes) {
  std::optional<JobTable::Taken> displaced;
  if (jobs.size() >= job_record_limit) {
    const auto position = displaceable_record(jobs);
    if (!position) return fail(429, "QUEUE_FULL");
    displaced = jobs.take(*position);
  }
  const std::uint64_t total = queue_memory_estimate(jobs, estimate);
  if (total > max_memory_bytes && releasable_result_bytes(jobs) < total - max_memory_bytes) {
    if (displaced) jobs.restore(std::move(*displaced));
    return fail(429, "QUEUE_FULL");
  }
  return displaced;
}

// Under the shared-data lock, once a new job's record is durable: the
// delivered results that make the room it was admitted into.
void release_results_over_budget(const AppState& state, JobTable& jobs) {
  const std::uint64_t total = queue_memory_estimate(jobs, std::nullopt);
  const std::uint64_t budget = state.shared->value.settings->max_memory_bytes;
  if (total <= budget) return;
  for (const std::string& id : release_held_results(jobs, total - budget))
    if (const Job* job = find_job(jobs, id)) note_job_changed(state, *job);
}

Result<Admission> admit_job(const AppState& state, const HttpRequest& headers, const Auth& auth,
                            const Submission& submission, bool followed) {
  if (auto allowed = require_scope(auth, state, "inference", ScopeSide::inference); !allowed)
    return std::unexpected(allowed.error());
  const std::string& kind = submission.kind;
  if ((submission.priority != "interactive" && submission.priority != "background") ||
      (kind != "inference" && kind != "count" && kind != "test" && kind != "calibration"))
    return fail(400, "INVALID_JOB");
  if (kind == "test" || kind == "calibration") {
    if (auto allowed = require_scope(auth, state, "configure", ScopeSide::management); !allowed)
      return std::unexpected(allowed.error());
    if (kind == "calibration") return fail(503, "CALIBRATION_NOT_IMPLEMENTED");
  }
  std::optional<json::Value> declared;
  if (!submission.client_metadata.is_null()) declared = submission.client_metadata;
  auto metadata = parse_request_metadata(declared);
  if (!metadata) return std::unexpected(api_error_from_validation(metadata.error()));

  const HeaderReading expected = read_header(headers, "x-tavrin-model-fingerprint");
  if (expected.present && !expected.text) return fail(400, "INVALID_MODEL_FINGERPRINT");
  const HeaderReading key = read_header(headers, "idempotency-key");
  const std::string submission_text = submission_document(submission, *metadata, expected);

  std::optional<std::string> idempotency;
  std::string submission_fingerprint;
  {
    std::lock_guard lock(state.shared->mutex);
    SharedData& shared = state.shared->value;
    submission_fingerprint = keyed_hmac_hex(shared.security->secret, submission_text);
    auto checked = checked_idempotency_key(key);
    if (!checked) return std::unexpected(checked.error());
    if (*checked) {
      idempotency = keyed_hmac_hex(shared.security->secret, auth.subject + ":" + std::string(**checked));
      if (Job* repeat = find_repeat(shared.jobs, auth, *idempotency, &submission_fingerprint))
        return repeat_acceptance(state, shared, *repeat, followed);
    }
  }

  auto request = engine_form(state, auth, submission);
  if (!request) return std::unexpected(request.error());
  if (expected.text && !is_fingerprint_text(*expected.text)) return fail(400, "INVALID_MODEL_FINGERPRINT");
  if (auto checked = checked_idempotency_key(key); !checked) return std::unexpected(checked.error());
  const std::string fingerprint_text = fingerprint_document(submission, *request, *metadata, expected);

  std::unique_lock lock(state.shared->mutex);
  SharedData& shared = state.shared->value;
  const Settings& settings = *shared.settings;
  const std::string& secret = shared.security->secret;
  const std::string fingerprint = keyed_hmac_hex(secret, fingerprint_text);
  if (idempotency) {
    if (Job* repeat = find_repeat(shared.jobs, auth, *idempotency, nullptr)) {
      if (repeat->metadata.fingerprint != fingerprint) return fail(409, "IDEMPOTENCY_CONFLICT");
      return repeat_acceptance(state, shared, *repeat, followed);
    }
  }
  if (shared.updating) return fail(503, "SERVER_MAINTENANCE");
  if (shared.storage_busy) return fail(503, "COMPONENT_STORAGE_BUSY");
  // A job admitted now could not be kept across a restart.
  if (auto refused = job_file_refusal(state)) return std::unexpected(std::move(*refused));
  // Only active jobs count against the limits: at the table's cap the
  // oldest finished records make room.
  const std::uint64_t active = count_active_jobs(shared.jobs);
  if (active >= settings.max_queue || count_owner_active_jobs(shared.jobs, auth.subject) >= settings.max_per_client ||
      active >= job_record_limit)
    return fail(429, "QUEUE_FULL");

  const json::Value* model = json::member(*request, "model");
  const std::string model_id = model && model->is_string() ? std::string(model->get_string()) : std::string();
  const EngineServices& services = *state.engine_services;
  auto target = resolve_inference_target(shared, services, model_id, requested_window(*request));
  if (!target) {
    if (expected.present) return fail(409, "MODEL_CONFIGURATION_CHANGED");
    return std::unexpected(target.error());
  }
  const std::string model_fingerprint_text = model_fingerprint(*target);
  if (auto effort = check_reasoning_effort(target->qualification, *request); !effort)
    return std::unexpected(effort.error());
  if (auto capable = services.check_request_capabilities(*target, *request); !capable)
    return std::unexpected(capable.error());
  if (submission.api == "responses_input_tokens" && !services.exact_token_count_qualified(*target, *request))
    return fail(400, "COUNT_UNQUALIFIED");
  services.request_qualification_ids(*target, *request);
  if (submission.api == "responses" || submission.api == "responses_input_tokens") {
    const json::Value* responses = json::member(*request, "_tavrin_responses");
    const json::Value* recorded = responses ? json::member(*responses, "fingerprint") : nullptr;
    if (!recorded || !recorded->is_string() || recorded->get_string() != model_fingerprint_text)
      return fail(409, "MODEL_CONFIGURATION_CHANGED");
  }
  if (expected.text && *expected.text != model_fingerprint_text) return fail(409, "MODEL_CONFIGURATION_CHANGED");
  if (!target->qualification)
    if (auto capable = check_offer_capabilities(target->model, *request); !capable)
      return std::unexpected(capable.error());
  const std::uint64_t estimate = job_memory_estimate(*request, *target);
  // Alone on an empty queue it would not fit either: waiting cannot help.
  if (estimate > largest_admissible_estimate(settings.max_memory_bytes)) return fail(413, "REQUEST_TOO_LARGE");
  auto provenance = resolve_provenance(calling_key_name(shared, auth), *metadata);
  if (!provenance) return std::unexpected(api_error_from_validation(provenance.error()));
  auto displaced = take_room(shared.jobs, estimate, settings.max_memory_bytes);
  if (!displaced) return std::unexpected(displaced.error());

  const std::string id = new_uuid_v4();
  const std::string receipt = keyed_hmac_hex(secret, std::string(receipt_label) + id);

  Job job;
  Metadata& record = job.metadata;
  record.id = id;
  record.owner = auth.subject;
  record.fingerprint = fingerprint;
  record.submission_fingerprint = std::move(submission_fingerprint);
  record.idempotency = idempotency;
  record.receipt_hash = sha256_hex(receipt);
  record.created_at = state.clock();
  record.status = JobStatus::queued;
  record.model = target->model.id;
  record.engine = target->engine.id;
  record.profile_revision = target->profile.revision;
  record.priority = submission.priority;
  record.kind = submission.kind;
  record.client_metadata = std::move(*provenance);
  record.admission_context = target->profile.context;
  record.admission_model_fingerprint = model_fingerprint_text;
  if (target->qualification) record.qualification = qualification_value(*target->qualification);
  job.target = std::make_shared<const InferenceTarget>(std::move(*target));
  job.request = std::move(*request);
  job.result_bytes = estimate;

  Admission admission;
  admission.acceptance = job_acceptance_value(job, receipt);
  admission.id = id;
  admission.admitted = true;
  admission.displaced = std::move(*displaced);
  shared.jobs.push_back(std::move(job));
  Job& admitted = shared.jobs.back();
  std::optional<std::string_view> displaced_id;
  if (admission.displaced) displaced_id = admission.displaced->job.metadata.id;
  admission.change = note_job_admitted(state, admitted, displaced_id);
  if (followed) admission.hold = JobHold(state.shared, admitted, JobHold::Kind::asked);
  return admission;
}

// The admission of a request decoded from a large body, whose documents it
// writes and signs whole, runs on the blocking pool as its decoding did.
asio::awaitable<Result<Admission>> admit_off_the_connection(const AppState& state, const HttpRequest& headers,
                                                            const Auth& auth, const Submission& submission,
                                                            bool followed) {
  if (headers.decoded_body_bytes <= pooled_decoding_bytes)
    co_return admit_job(state, headers, auth, submission, followed);
  // Named first: g++ 12 miscompiles a call awaited in place.
  auto admitting = run_body_work_in_place([&] { return admit_job(state, headers, auth, submission, followed); });
  co_return co_await std::move(admitting);
}

// The admission, once the job's record is durable.
asio::awaitable<Result<Admission>> admit_durably(const AppState& state, const HttpRequest& headers, const Auth& auth,
                                                 const Submission& submission, bool followed) {
  auto admitting = admit_off_the_connection(state, headers, auth, submission, followed);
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
      // and the record that made room for it comes back.
      jobs.erase_if([&](const Job& held) { return held.awaiting_record && held.metadata.id == admission->id; });
      if (admission->displaced) jobs.restore(std::move(*admission->displaced));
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
                                                                const Auth& auth, const Submission& submission) {
  auto admitting = admit_durably(state, headers, auth, submission, true);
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
