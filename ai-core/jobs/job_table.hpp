#pragma once
// The job table: one entry per job with what lives in memory beside its
// persisted record, and the rules that finish, budget, expire and present
// jobs. Every function here runs under the shared-data lock of its caller.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/inference_target.hpp"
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
  std::optional<json::Value> result;
  // What the job counts for in the table's memory estimate.
  std::uint64_t result_bytes = 0;
  bool cancel_requested = false;
};

using JobTable = std::vector<Job>;

inline constexpr std::uint64_t finished_job_removal_age = 86'400;

inline bool job_is_active(JobStatus status) { return status < JobStatus::completed; }

// The first job whose id equals `id` byte for byte.
Job* find_job(JobTable& table, std::string_view id);
const Job* find_job(const JobTable& table, std::string_view id);

// The one way a job ends: a value completes it; an error cancels it when its
// code is REQUEST_CANCELLED and fails it otherwise.
void finish_job(Job& job, const Result<json::Value>& outcome, std::uint64_t now);

// Finishes the job of that id (an id no longer in the table drops the
// outcome), then drops the new result again when the table no longer fits
// `max_memory_bytes`.
void store_job_result(JobTable& table, std::string_view id, const Result<json::Value>& outcome, std::uint64_t now,
                      std::uint64_t max_memory_bytes);

void expire_job_results(JobTable& table, std::uint64_t now, std::uint64_t retention);

std::uint64_t job_memory_estimate(const json::Value& request, const InferenceTarget& target);
// The table's estimate, with a new job of estimate `new_job` when given.
std::uint64_t queue_memory_estimate(const JobTable& table, std::optional<std::uint64_t> new_job);

std::size_t count_owner_active_jobs(const JobTable& table, std::string_view subject);

// The queue view: the record, then `result_info` and `timings`.
json::Value job_view_value(const Job& job, std::uint64_t now, std::uint64_t retention);

// {"id","status","receipt","model_fingerprint","context","links"}.
json::Value job_acceptance_value(const Job& job, std::string_view receipt);

// The administrator, the owner, or whoever shows the job's receipt in
// `x-job-receipt`; UNKNOWN_JOB (404) for anyone else, as for a missing job.
Result<void> authorize_job_access(const Job& job, const Auth& auth, std::optional<std::string_view> receipt);

// The indented text of `jobs.json` for the table's records.
std::string jobs_file_text(const JobTable& table);
// Whether `bytes` are exactly that text; checked without writing it whole.
bool jobs_file_holds(const JobTable& table, std::string_view bytes);

}  // namespace tavrin
