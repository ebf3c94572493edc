/*
 * Keeps two counts of open requests per job, one within the limits and one outside them, and
 * cancels a job still active when its last request of both kinds has gone. A submission first
 * takes a place in the overall count, then waits for its job, then trades the place for an entry
 * under the job's id. The guard handed back lowers that entry when it is released or destroyed.
 * The counts are read and changed only under the transports' mutex.
 */
#include "ai-server/inference/open_request_guard.hpp"

#include <numeric>

#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

ApiError transport_limit() { return ApiError{"RESPONSE_TRANSPORT_LIMIT", 429}; }

}  // namespace

RequestGuard::RequestGuard(std::string job_id, AppState state, bool counted)
    : job_id_(std::move(job_id)), state_(std::move(state)), counted_(counted) {}

// A moved-from optional stays engaged, so the exchange is what disarms the source; otherwise both
// guards would lower the count.
RequestGuard::RequestGuard(RequestGuard&& other) noexcept
    : job_id_(std::move(other.job_id_)), state_(std::exchange(other.state_, std::nullopt)), counted_(other.counted_) {}

RequestGuard& RequestGuard::operator=(RequestGuard&& other) noexcept {
  if (this != &other) {
    // The job held until now loses its request before its id is overwritten.
    release();
    job_id_ = std::move(other.job_id_);
    state_ = std::exchange(other.state_, std::nullopt);
    counted_ = other.counted_;
  }
  return *this;
}

RequestGuard::~RequestGuard() { release(); }

void RequestGuard::release() {
  if (!state_) return;
  const AppState state = std::move(*state_);
  // Emptied before the count is lowered, so a later release or the destructor finds nothing to do.
  state_.reset();
  release_request_guard(state, job_id_, counted_);
}

RequestGuard hold_open_request(const AppState& state, std::string job_id) {
  {
    std::lock_guard lock(state.response_transports->mutex);
    ++state.response_transports->uncounted[job_id];
  }
  return RequestGuard(std::move(job_id), state, false);
}

asio::awaitable<Result<GuardedSubmission>> submit_response_job(const AppState& state, const HttpRequest& headers,
                                                               const Auth& auth, const Submission& submission,
                                                               JobReached reached) {
  ResponseTransports& transports = *state.response_transports;
  {
    std::lock_guard lock(transports.mutex);
    // The sum starts from the submissions still waiting for their job: with 3 and 2 open on two
    // jobs and 1 waiting it is 6. At 128 the next one is refused.
    const std::uint64_t open = std::accumulate(transports.open.begin(), transports.open.end(), transports.admitting,
                                               [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
    if (open >= open_request_limit) co_return std::unexpected(transport_limit());
    ++transports.admitting;
  }
  // The place is held while the job is admitted, which waits for its record.
  struct Place {
    ResponseTransports& transports;
    // Runs on each way out, also when the submission throws or the coroutine is destroyed while it
    // waits.
    ~Place() {
      std::lock_guard lock(transports.mutex);
      --transports.admitting;
    }
  };
  std::optional<Place> place(std::in_place, transports);
  auto submitting = submit_followed_job(state, headers, auth, submission, std::move(reached));
  auto submitted = co_await std::move(submitting);
  // Giving the place back locks the transports' mutex, so it must come before the lock taken
  // below.
  place.reset();
  if (!submitted) co_return std::unexpected(submitted.error());
  std::lock_guard lock(transports.mutex);
  std::string id(submitted->acceptance.as_object().at("id").as_string());
  // An existing count is left as it is; a new entry starts at 0 and so passes the check below,
  // which means no entry stays behind at 0.
  auto [entry, added] = transports.open.try_emplace(id, 0);
  if (entry->second >= open_requests_per_job) co_return std::unexpected(transport_limit());
  ++entry->second;
  co_return GuardedSubmission{std::move(submitted->acceptance), RequestGuard(std::move(id), state),
                              std::move(submitted->hold)};
}

void release_request_guard(const AppState& state, const std::string& job_id, bool counted) {
  ResponseTransports& transports = *state.response_transports;
  std::unique_lock lock(transports.mutex);
  auto& counts = counted ? transports.open : transports.uncounted;
  auto entry = counts.find(job_id);
  if (entry == counts.end()) return;
  if (--entry->second > 0) return;
  // Entries go at 0, so finding the id in the other map means that a request of that kind is still
  // open.
  counts.erase(entry);
  if ((counted ? transports.uncounted : transports.open).contains(job_id)) return;
  {
    // Taken while the transports' mutex is still held, so no request can join the counts between
    // the check and the cancel. Code that needs both mutexes must take them in this order, or the
    // two can deadlock.
    std::lock_guard shared_lock(state.shared->mutex);
    Job* job = find_job(state.shared->value.jobs, job_id);
    if (!job || !job_is_active(job->metadata.status)) return;
    job->cancel_requested = true;
    // Written with the journal's next batch; a failed write is tried again.
    if (job->metadata.status == JobStatus::queued) {
      // A queued job is finished here at once; an active job in another state only gets the flag
      // set above.
      finish_job(*job, std::unexpected(ApiError{"REQUEST_CANCELLED", 409}), state.clock());
      note_job_changed(state, *job);
    }
  }
  lock.unlock();
  state.job_wake->raise();
}

}  // namespace tavrin::server
