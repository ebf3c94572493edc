/*
 * Decides when a streamed answer may begin and holds back a request that asked for the job until
 * then. stream_start is the rule for a single look at the job; await_stream_start repeats that
 * look under the lock, sleeping between looks until job news, the client's close or the time limit
 * wakes it.
 */
#include "ai-server/jobs/stream_start.hpp"

#include <mutex>

#include "ai-server/front_door/router.hpp"
#include "ai-server/jobs/job_news.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

std::expected<StreamStart, HttpResponse> stream_start(const Job* job, StreamReader reader) {
  const bool asker = reader == StreamReader::asker;
  const std::uint16_t gone = asker ? 503 : 404;
  if (!job) return std::unexpected(api_error_response(ApiError{"UNKNOWN_JOB", gone}));
  // A follower leaves before the error is looked at, so a failed job still starts its stream.
  if (!asker) return StreamStart::now;
  // A failure after the engine's first item is an event of the stream, one
  // before it the status: the job keeps that it streamed once its failure
  // has emptied its items.
  if (job->streamed) return StreamStart::now;
  if (job->metadata.error) return std::unexpected(job_failure_response(*job));
  // Ended without an error and without streaming an item: there is nothing left to wait for.
  if (!job_is_active(job->metadata.status)) return StreamStart::now;
  return StreamStart::wait;
}

namespace {

// Under the lock only to look.
std::expected<StreamStart, HttpResponse> look_at_start(const AppState& state, std::string_view id) {
  std::lock_guard lock(state.shared->mutex);
  return stream_start(find_job(state.shared->value.jobs, id), StreamReader::asker);
}

}  // namespace

boost::asio::awaitable<std::optional<HttpResponse>> await_stream_start(const AppState& state,
                                                                       const HttpRequest& request,
                                                                       std::string_view job_id,
                                                                       std::chrono::milliseconds longest) {
  const auto until = std::chrono::steady_clock::now() + longest;
  // Followed before the first look; following only afterwards could miss news that came between
  // the look and the wait.
  const JobNews::Follow news = JobNews::follow(state.job_news, std::string(job_id));
  request.wake_on_close(news.signal());
  while (true) {
    auto start = look_at_start(state, job_id);
    if (!start) co_return std::move(start.error());
    if (*start == StreamStart::now) co_return std::nullopt;
    if (request.client_gone()) co_return api_error_response(ApiError{"REQUEST_CANCELLED", 409});
    // Rounded up so that a wait is never cut to zero early: 0.4 ms left waits 1 ms, and zero is
    // reached only once the limit has passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) co_return std::nullopt;
    co_await news.signal()->wait_for(left);
  }
}

}  // namespace tavrin::server
