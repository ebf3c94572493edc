#pragma once
// The guard of the inference routes that keep their connection open while
// the job runs: at most 128 such requests in all and 8 on one job, and a job
// whose last open request goes away before it ends is cancelled.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "ai-core/api_error.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/front_door/transport.hpp"
#include "ai-server/jobs/job_hold.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::uint64_t open_request_limit = 128;
inline constexpr std::uint64_t open_requests_per_job = 8;

// One open request. Moved, never copied; released exactly once, by
// `release()` or when its owner drops it.
class RequestGuard {
 public:
  // `counted`: within the limits (the routes of this guard), or a chat
  // completion's, which has none.
  RequestGuard(std::string job_id, AppState state, bool counted = true);
  RequestGuard(RequestGuard&& other) noexcept;
  RequestGuard& operator=(RequestGuard&& other) noexcept;
  RequestGuard(const RequestGuard&) = delete;
  RequestGuard& operator=(const RequestGuard&) = delete;
  ~RequestGuard();

  void release();
  const std::string& job_id() const { return job_id_; }

 private:
  std::string job_id_;
  std::optional<AppState> state_;  // none once released or moved from
  bool counted_ = true;
};

struct GuardedSubmission {
  json::Value acceptance;
  RequestGuard guard;
  // Keeps the job's result for the request (submit_followed_job).
  JobHold hold;
};

// submit_followed_job with a place held in the registry; RESPONSE_TRANSPORT_LIMIT
// (429) at 128 open requests (no job is made) or at 8 on the job it reached.
boost::asio::awaitable<Result<GuardedSubmission>> submit_response_job(const AppState& state, const HttpRequest& headers,
                                                                      const Auth& auth, const Submission& submission,
                                                                      JobReached reached = {});

// A chat completion that keeps its connection open while its job runs: not
// counted in the limits, as the chat route has none, but its client's going
// cancels the job as the others' does, so that the engine stops at once.
RequestGuard hold_open_request(const AppState& state, std::string job_id);

// Lowers the job's count of its kind; at 0 of both an unfinished job is
// cancelled, and the cancel goes into the job file.
void release_request_guard(const AppState& state, const std::string& job_id, bool counted = true);

}  // namespace tavrin::server
