#include "ai-server/jobs/jobs_api.hpp"

#include <mutex>

#include "ai-server/jobs/chat_completions.hpp"
#include "ai-server/jobs/job_events.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

constexpr std::size_t listed_jobs = 500;

HttpResponse unknown_job() { return api_error_response(ApiError{"UNKNOWN_JOB", 404}); }

// Both cancels once the job is found and granted; the lock is released
// before the file is written.
HttpResponse cancel_found_job(const AppState& state, std::unique_lock<std::mutex> lock, Job& job) {
  if (job_is_active(job.metadata.status)) {
    job.cancel_requested = true;
    if (job.metadata.status == JobStatus::queued) {
      finish_job(job, std::unexpected(ApiError{"REQUEST_CANCELLED", 409}), state.clock());
      note_jobs_changed(state);
    }
  }
  lock.unlock();
  if (auto saved = write_jobs_file(state); !saved) return api_error_response(saved.error());
  return json_response(200, R"({"accepted":true})");
}

// Under the lock: a result that expired changed its record, which the worker's next pass writes.
void expire_results(const AppState& state) { expire_results_noting_changes(state, state.clock()); }

}  // namespace

asio::awaitable<HttpResponse> handle_list_jobs(RouteInput input) {
  std::string body;
  {
    std::lock_guard lock(input.state.shared->mutex);
    SharedData& shared = input.state.shared->value;
    const std::uint64_t now = input.state.clock();
    const std::uint64_t retention = shared.settings->result_retention_seconds;
    expire_results(input.state);
    json::Array data;
    std::uint64_t active = 0;
    for (const Job& job : shared.jobs) active += job_is_active(job.metadata.status) ? 1 : 0;
    for (auto job = shared.jobs.rbegin(); job != shared.jobs.rend() && data.size() < listed_jobs; ++job)
      data.push_back(job_view_value(*job, now, retention));
    json::Object counts;
    counts["active"] = active;
    counts["history"] = shared.jobs.size() - active;
    json::Object answer;
    answer["data"] = std::move(data);
    answer["maintenance"] = shared.updating;
    answer["counts"] = std::move(counts);
    answer["truncated"] = shared.jobs.size() > listed_jobs;
    body = json::write_compact(json::Value(std::move(answer)));
  }
  co_return json_response(200, std::move(body));
}

asio::awaitable<HttpResponse> handle_submit_job(RouteInput input, Submission submission) {
  // Token counting has a route of its own; told to any caller with the
  // inference scope, which the router checked on the head.
  if (submission.kind == "count" || submission.api == "responses_input_tokens")
    co_return api_error_response(ApiError{"COUNT_ROUTE_REMOVED_USE_RESPONSES_INPUT_TOKENS", 400});
  auto acceptance = submit_job(input.state, input.request, input.auth, submission);
  if (!acceptance) co_return api_error_response(acceptance.error());
  co_return json_response(202, json::write_compact(*acceptance));
}

asio::awaitable<HttpResponse> handle_get_job(RouteInput input) {
  std::string body;
  {
    std::lock_guard lock(input.state.shared->mutex);
    SharedData& shared = input.state.shared->value;
    expire_results(input.state);
    const Job* job = find_job(shared.jobs, input.param);
    if (!job) co_return unknown_job();
    if (auto granted = authorize_job_access(*job, input.auth, header_text(input.request, "x-job-receipt")); !granted)
      co_return api_error_response(granted.error());
    json::Object answer;
    answer["job"] = job_metadata_value(job->metadata);
    answer["result"] = job->result ? *job->result : json::Value();
    body = json::write_compact(json::Value(std::move(answer)));
  }
  co_return json_response(200, std::move(body));
}

asio::awaitable<HttpResponse> handle_cancel_job(RouteInput input) {
  HttpResponse answer;
  {
    std::unique_lock lock(input.state.shared->mutex);
    SharedData& shared = input.state.shared->value;
    Job* job = find_job(shared.jobs, input.param);
    if (!job) co_return unknown_job();
    if (auto granted = authorize_job_access(*job, input.auth, header_text(input.request, "x-job-receipt")); !granted)
      co_return api_error_response(granted.error());
    answer = cancel_found_job(input.state, std::move(lock), *job);
  }
  co_return answer;
}

asio::awaitable<HttpResponse> handle_admin_cancel_job(RouteInput input) {
  HttpResponse answer;
  {
    std::unique_lock lock(input.state.shared->mutex);
    Job* job = find_job(input.state.shared->value.jobs, input.param);
    if (!job) co_return unknown_job();
    answer = cancel_found_job(input.state, std::move(lock), *job);
  }
  co_return answer;
}

void add_job_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"GET", "/api/v1/jobs", plain_handler(&handle_list_jobs)});
  RouteHandler submit = json_handler<Submission>(&handle_submit_job);
  submit.head_check = &submission_head_refusal;
  routes.push_back({"POST", "/api/v1/jobs", std::move(submit)});
  routes.push_back({"GET", "/api/v1/jobs/{id}", plain_handler(&handle_get_job)});
  routes.push_back({"DELETE", "/api/v1/jobs/{id}", plain_handler(&handle_cancel_job)});
  routes.push_back({"GET", "/api/v1/jobs/{id}/events", plain_handler(&handle_job_events)});
  routes.push_back({"DELETE", "/api/v1/admin/jobs/{id}", plain_handler(&handle_admin_cancel_job)});
  RouteHandler chat = json_handler<json::Value>(&handle_chat_completions);
  chat.head_check = &submission_head_refusal;
  routes.push_back({"POST", "/v1/chat/completions", std::move(chat)});
}

}  // namespace tavrin::server
