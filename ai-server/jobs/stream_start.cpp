#include "ai-server/jobs/stream_start.hpp"

#include <mutex>

#include "ai-server/jobs/job_news.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace {

enum class Start { wait, now };

// Under the lock only to look.
std::expected<Start, HttpResponse> look_at_start(const AppState& state, std::string_view id) {
  std::lock_guard lock(state.shared->mutex);
  const Job* job = find_job(state.shared->value.jobs, id);
  if (!job) return std::unexpected(api_error_response(ApiError{"UNKNOWN_JOB", 503}));
  // What the job streamed decides, not when this looks: a failure after the
  // engine's first item is an event of the stream, one before it the status.
  if (job->streamed) return Start::now;
  if (job->metadata.error) return std::unexpected(job_failure_response(*job));
  if (!job_is_active(job->metadata.status)) return Start::now;
  return Start::wait;
}

}  // namespace

boost::asio::awaitable<std::optional<HttpResponse>> await_stream_start(const AppState& state,
                                                                       const HttpRequest& request,
                                                                       std::string_view job_id,
                                                                       std::chrono::milliseconds longest) {
  const auto until = std::chrono::steady_clock::now() + longest;
  const JobNews::Follow news = JobNews::follow(state.job_news, std::string(job_id));
  request.wake_on_close(news.signal());
  while (true) {
    auto start = look_at_start(state, job_id);
    if (!start) co_return std::move(start.error());
    if (*start == Start::now) co_return std::nullopt;
    if (request.client_gone()) co_return api_error_response(ApiError{"REQUEST_CANCELLED", 409});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::nullopt;
    co_await news.signal()->wait_for(left);
  }
}

}  // namespace tavrin::server
