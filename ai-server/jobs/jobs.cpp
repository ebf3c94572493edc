/*
 * Ends queued jobs in bulk, before an update or when a client key is revoked, and turns job errors
 * and header values into HTTP form. Both bulk paths end a job with finish_job and then note the
 * change under the shared-data lock; only the update path also waits for the write. The header
 * helpers share one rule for text, so a value outside it is left out rather than sent or read.
 */
#include "ai-server/jobs/jobs.hpp"

#include <algorithm>

#include "ai-core/inference/input_token_count.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace {

bool visible_text(std::string_view text) {
  // An empty string passes. Bytes from 128 up fail whether char is signed (they are negative) or
  // unsigned (they exceed 126), and CR and LF fail too, so no value can break a header line.
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

}  // namespace

boost::asio::awaitable<Result<void>> fail_queued_jobs_for_update(const AppState& state) {
  std::uint64_t change = 0;
  {
    std::lock_guard lock(state.shared->mutex);
    JobTable& jobs = state.shared->value.jobs;
    const std::uint64_t now = state.clock();
    for (const std::size_t position : jobs.active_positions())
      if (Job& job = jobs[position]; job.metadata.status == JobStatus::queued) {
        finish_job(job, std::unexpected(ApiError{"SERVER_UPDATING", 503}), now);
        note_job_changed(state, job);
      }
    // Read under the lock but awaited after it: the mutex must not stay locked while the coroutine
    // is suspended.
    change = last_job_change(state);
  }
  auto waiting = job_changes_durable(state, change);
  auto durable = co_await std::move(waiting);
  if (!durable) co_return durable;
  state.job_wake->raise_if_waiting();
  co_return Result<void>{};
}

void cancel_revoked_key_jobs(const AppState& state, SharedData& shared, std::string_view key_id) {
  // Owners carry a prefix: key id `abc` owns its jobs as `key:abc`.
  const std::string owner = "key:" + std::string(key_id);
  const std::uint64_t now = state.clock();
  for (const std::size_t position : shared.jobs.active_positions())
    if (Job& job = shared.jobs[position]; job.metadata.owner == owner && job.metadata.status == JobStatus::queued) {
      finish_job(job, std::unexpected(ApiError{"REQUEST_CANCELLED", 409}), now);
      note_job_changed(state, job);
    }
  shared.job_turns.forget(owner);
}

HttpResponse job_failure_response(const Job& job) {
  ApiError error = api_error_for_job_failure(*job.metadata.error);
  if (job.start_failure) error.retry_after = retry_after_seconds(*job.start_failure, std::chrono::steady_clock::now());
  return api_error_response(error);
}

void add_text_header(HttpResponse& response, std::string name, const json::Value& value) {
  if (!value.is_string() || !visible_text(value.get_string())) return;
  response.set_header(std::move(name), std::string(value.get_string()));
}

void add_model_fingerprint_header(HttpResponse& response, const json::Value& value) {
  add_text_header(response, "x-tavrin-model-fingerprint", value);
}

std::optional<std::string_view> header_text(const HttpRequest& request, std::string_view name) {
  auto value = request.header(name);
  if (!value || !visible_text(*value)) return std::nullopt;
  return value;
}

}  // namespace tavrin::server
