#include "ai-core/jobs/job_table.hpp"

#include <algorithm>
#include <limits>

#include "ai-core/engine/engine_stream.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin {

namespace {

constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t base_memory = 25'165'824;
constexpr std::uint64_t memory_per_job = 4'096;

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > most - b ? most : a + b; }
std::uint64_t times(std::uint64_t a, std::uint64_t b) { return b != 0 && a > most / b ? most : a * b; }

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

json::Value optional_number(bool present, std::uint64_t value) { return present ? json::Value(value) : json::Value(); }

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
  info["expires_at"] = optional_number(available && record.completed_at.has_value(),
                                       add(record.completed_at.value_or(0), retention));
  return info;
}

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

Job* find_job(JobTable& table, std::string_view id) {
  for (Job& job : table)
    if (job.metadata.id == id) return &job;
  return nullptr;
}

const Job* find_job(const JobTable& table, std::string_view id) {
  for (const Job& job : table)
    if (job.metadata.id == id) return &job;
  return nullptr;
}

void finish_job(Job& job, const Result<json::Value>& outcome, std::uint64_t now) {
  job.metadata.completed_at = now;
  job.request.reset();
  job.target.reset();
  if (!outcome) {
    job.metadata.status = outcome.error().code == "REQUEST_CANCELLED" ? JobStatus::cancelled : JobStatus::failed;
    job.metadata.error = outcome.error().code;
    job.result.reset();
    job.output.clear();
    job.result_bytes = 0;
    return;
  }
  job.metadata.status = JobStatus::completed;
  std::uint64_t bytes = json_value_footprint(*outcome);
  for (const json::Value& item : job.output) bytes = add(bytes, json_value_footprint(item));
  job.result_bytes = bytes;
  job.result = *outcome;
}

void store_job_result(JobTable& table, std::string_view id, const Result<json::Value>& outcome, std::uint64_t now,
                      std::uint64_t max_memory_bytes) {
  if (Job* job = find_job(table, id)) finish_job(*job, outcome, now);
  if (queue_memory_estimate(table, std::nullopt) <= max_memory_bytes) return;
  if (Job* job = find_job(table, id); job && job->metadata.status == JobStatus::completed)
    finish_job(*job, std::unexpected(ApiError{"RESULT_MEMORY_LIMIT", 503}), now);
}

void expire_job_results(JobTable& table, std::uint64_t now, std::uint64_t retention) {
  for (Job& job : table) {
    const Metadata& record = job.metadata;
    if (job_is_active(record.status) || !record.completed_at) continue;
    if (since(now, *record.completed_at) < retention || !job.result) continue;
    job.result.reset();
    job.output.clear();
    job.result_bytes = 0;
    job.metadata.result_unavailable = "RESULT_EXPIRED";
  }
}

std::uint64_t job_memory_estimate(const json::Value& request, const InferenceTarget& target) {
  const json::Value target_value =
      inference_target_value(target.qualification, target.model, target.engine, json::to_value(target.profile));
  return add(json_value_footprint(request), json_value_footprint(target_value));
}

std::uint64_t queue_memory_estimate(const JobTable& table, std::optional<std::uint64_t> new_job) {
  std::uint64_t sum = 0;
  std::uint64_t largest = 0;
  for (const Job& job : table) {
    sum = add(sum, job.result_bytes);
    if (job_is_active(job.metadata.status)) largest = std::max(largest, job.result_bytes);
  }
  const std::uint64_t jobs = add(table.size(), new_job ? 1 : 0);
  if (new_job) largest = std::max(largest, *new_job);
  std::uint64_t total = add(base_memory, times(memory_per_job, jobs));
  total = add(total, sum);
  total = add(total, new_job.value_or(0));
  return add(total, times(4, largest));
}

std::size_t count_owner_active_jobs(const JobTable& table, std::string_view subject) {
  return static_cast<std::size_t>(std::count_if(table.begin(), table.end(), [&](const Job& job) {
    return job_is_active(job.metadata.status) && job.metadata.owner == subject;
  }));
}

json::Value job_view_value(const Job& job, std::uint64_t now, std::uint64_t retention) {
  json::Value view = job_metadata_value(job.metadata);
  json::Object& object = view.as_object();
  object["result_info"] = result_info_value(job, retention);
  object["timings"] = timings_value(job.metadata, now);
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

Result<void> authorize_job_access(const Job& job, const Auth& auth, std::optional<std::string_view> receipt) {
  if (auth.admin) return {};
  if (auth.authenticated && auth.subject == job.metadata.owner) return {};
  if (receipt && constant_time_equal(sha256_hex(*receipt), job.metadata.receipt_hash)) return {};
  return fail(404, "UNKNOWN_JOB");
}

namespace {

// The text of jobs.json piece by piece, record by record: a value tree of the
// whole table would be several times the file's size. `emit` takes each
// piece and returns false to stop.
template <class Emit>
bool emit_jobs_file(const JobTable& table, Emit&& emit) {
  if (table.empty()) return emit(std::string_view("[]"));
  if (!emit(std::string_view("[\n"))) return false;
  std::string record;
  bool first = true;
  for (const Job& job : table) {
    record.assign(first ? "  " : ",\n  ");
    first = false;
    json::append_pretty(record, job_metadata_value(job.metadata), 1);
    if (!emit(std::string_view(record))) return false;
  }
  return emit(std::string_view("\n]"));
}

}  // namespace

std::string jobs_file_text(const JobTable& table) {
  std::string out;
  emit_jobs_file(table, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

bool jobs_file_holds(const JobTable& table, std::string_view bytes) {
  std::size_t at = 0;
  const bool same = emit_jobs_file(table, [&](std::string_view piece) {
    if (bytes.substr(at, piece.size()) != piece) return false;
    at += piece.size();
    return true;
  });
  return same && at == bytes.size();
}

}  // namespace tavrin
