#pragma once
// The single entry of the job queue. The admission takes its steps in order:
// who submits what and whether it did before, the target that runs it, the
// limits of the queue and of the caller, room in the table's memory, and the
// job's durable record; then the worker is woken.
#include <boost/asio/awaitable.hpp>

#include <functional>

#include "ai-core/api_error.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/front_door/transport.hpp"
#include "ai-server/jobs/job_hold.hpp"

namespace tavrin::server {

struct AppState;

// The acceptance, once the job's record is durable; the caller picks the
// status of success. Reads the headers `idempotency-key` and
// `x-tavrin-model-fingerprint` of `headers`.
boost::asio::awaitable<Result<json::Value>> submit_job(const AppState& state, const HttpRequest& headers,
                                                       const Auth& auth, const Submission& submission);

struct FollowedSubmission {
  json::Value acceptance;
  JobHold hold;
};

// Under the shared-data lock, on the job a followed submission reached (its
// new job or a repeat's) as it is reached, before the worker can change it:
// what the request takes of the job as it stood, such as the translated
// request, which the job drops once it ends.
using JobReached = std::function<void(const Job& job)>;

// submit_job for a request that answers from the job itself, whatever it
// reached (its new job or a repeat's): the hold keeps the job's result until
// the request lets go.
boost::asio::awaitable<Result<FollowedSubmission>> submit_followed_job(const AppState& state,
                                                                      const HttpRequest& headers, const Auth& auth,
                                                                      const Submission& submission,
                                                                      JobReached reached = {});

// The longest submission body that admission could accept under
// `max_memory_bytes`: the largest admissible estimate, and an eighth more for
// the white space and escapes that make a body's text longer than its value.
std::uint64_t submission_body_limit(std::uint64_t max_memory_bytes);

// REQUEST_TOO_LARGE (413) for a submission whose announced body is past that
// limit: it could never be admitted, so it is refused on its head, unread.
// Otherwise the most of the body that is read, so that one of unknown length
// is cut off there.
Result<std::size_t> submission_head_check(const AppState& state, const HttpRequest& head, std::size_t limit);

}  // namespace tavrin::server
