/*
 * Serves the job queue over HTTP and binds its routes. The list, read and cancel handlers take the
 * shared-data lock in an inner block, do their work on the table there, and keep only a string or
 * a change number for afterwards, so that no wait happens with the lock held. Both cancels then go
 * through cancel_answer, which replies once the change is written. A submission is handed to
 * submit_job and answered with 202 and its acceptance.
 */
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

// Caps the entries in one list answer; the counts beside them still cover the whole table.
constexpr std::size_t listed_jobs = 500;

HttpResponse unknown_job() { return api_error_response(ApiError{"UNKNOWN_JOB", 404}); }

// Both cancels once the job is found and granted, under the lock: the
// change that makes the cancel durable.
std::uint64_t cancel_found_job(const AppState& state, Job& job) {
  // A queued job ends here at once with a 409 error. An active job in another state only gets the
  // flag and keeps its status, and one already ended is left as it is; the caller gets the same
  // answer in all three cases.
  if (job_is_active(job.metadata.status)) {
    job.cancel_requested = true;
    if (job.metadata.status == JobStatus::queued) {
      finish_job(job, std::unexpected(ApiError{"REQUEST_CANCELLED", 409}), state.clock());
      note_job_changed(state, job);
    }
  }
  // Returned even when nothing changed here, so a cancel repeated while the first is still being
  // written waits for that write too.
  return last_job_change(state);
}

// Answered once the cancel is durable.
asio::awaitable<HttpResponse> cancel_answer(const AppState& state, std::uint64_t change) {
  auto waiting = job_changes_durable(state, change);
  auto durable = co_await std::move(waiting);
  if (!durable) co_return api_error_response(job_file_error(durable.error()));
  co_return json_response(200, R"({"accepted":true})");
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
    // Runs before the views are built, so the list does not offer a result whose retention has
    // just passed.
    expire_results(input.state);
    json::Array data;
    const std::uint64_t active = count_active_jobs(shared.jobs);
    // Walks back from the table's end. With 620 jobs the answer holds the last 500, `truncated` is
    // true, and `active` plus `history` still make 620.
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
  auto submitting = submit_job(input.state, input.request, input.auth, submission);
  auto acceptance = co_await std::move(submitting);
  if (!acceptance) co_return api_error_response(acceptance.error());
  co_return json_response(202, json::write_compact(*acceptance));
}

asio::awaitable<HttpResponse> handle_get_job(RouteInput input) {
  std::string body;
  {
    std::lock_guard lock(input.state.shared->mutex);
    SharedData& shared = input.state.shared->value;
    expire_results(input.state);
    Job* job = find_job(shared.jobs, input.param);
    if (!job) co_return unknown_job();
    // Checked before the answer is built and before the job is marked as had, so a refused caller
    // neither sees the job nor counts as having fetched it.
    if (auto granted = authorize_job_access(*job, input.auth, header_text(input.request, "x-job-receipt")); !granted)
      co_return api_error_response(granted.error());
    json::Object answer;
    answer["job"] = job_metadata_value(job->metadata);
    // A job that holds no result answers null here, and the metadata beside it shows its state.
    answer["result"] = job->result ? *job->result : json::Value();
    // Had: from now on a result is kept only to be fetched again, and the
    // record of an ended job may make room.
    if (!job_is_active(job->metadata.status)) mark_job_had(input.state, *job);
    body = json::write_compact(json::Value(std::move(answer)));
  }
  co_return json_response(200, std::move(body));
}

asio::awaitable<HttpResponse> handle_cancel_job(RouteInput input) {
  std::uint64_t change = 0;
  {
    std::lock_guard lock(input.state.shared->mutex);
    SharedData& shared = input.state.shared->value;
    Job* job = find_job(shared.jobs, input.param);
    if (!job) co_return unknown_job();
    if (auto granted = authorize_job_access(*job, input.auth, header_text(input.request, "x-job-receipt")); !granted)
      co_return api_error_response(granted.error());
    // The number may be used after the lock is released; the job pointer may not, since the table
    // can change from then on.
    change = cancel_found_job(input.state, *job);
  }
  auto answering = cancel_answer(input.state, change);
  co_return co_await std::move(answering);
}

asio::awaitable<HttpResponse> handle_admin_cancel_job(RouteInput input) {
  std::uint64_t change = 0;
  {
    std::lock_guard lock(input.state.shared->mutex);
    // Found by id alone, whoever owns the job and without a receipt; from here on it is the same
    // cancel as a client's.
    Job* job = find_job(input.state.shared->value.jobs, input.param);
    if (!job) co_return unknown_job();
    change = cancel_found_job(input.state, *job);
  }
  auto answering = cancel_answer(input.state, change);
  co_return co_await std::move(answering);
}

void add_job_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"GET", "/api/v1/jobs", plain_handler(&handle_list_jobs)});
  RouteHandler submit = json_handler<Submission>(&handle_submit_job, body_limit_bytes, BodyHoldEnds::admitted);
  // Set before the handler is moved into the routes. Chat completions get the same head check,
  // body limit and hold rule.
  submit.head_check = &submission_head_check;
  routes.push_back({"POST", "/api/v1/jobs", std::move(submit)});
  routes.push_back({"GET", "/api/v1/jobs/{id}", plain_handler(&handle_get_job)});
  routes.push_back({"DELETE", "/api/v1/jobs/{id}", plain_handler(&handle_cancel_job)});
  routes.push_back({"GET", "/api/v1/jobs/{id}/events", plain_handler(&handle_job_events)});
  routes.push_back({"DELETE", "/api/v1/admin/jobs/{id}", plain_handler(&handle_admin_cancel_job)});
  RouteHandler chat = json_handler<json::Value>(&handle_chat_completions, body_limit_bytes, BodyHoldEnds::admitted);
  chat.head_check = &submission_head_check;
  routes.push_back({"POST", "/v1/chat/completions", std::move(chat)});
}

}  // namespace tavrin::server
