#pragma once
// POST /v1/chat/completions: one chat completion run as a job of the queue,
// answered as the engine's object or as its chunks while they arrive.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/inference/open_request_guard.hpp"
#include "ai-server/jobs/job_hold.hpp"

namespace tavrin::server {

boost::asio::awaitable<HttpResponse> handle_chat_completions(RouteInput input, json::Value body);

// What a streamed chat answer holds of its job until it ends.
struct ChatStreamHolds {
  JobHold hold;
  RequestGuard guard;
};

// The job's chunks as data-only events as they come, an error event when it
// failed or no longer holds them all, then [DONE]; UNKNOWN_JOB alone when it
// left the table. The hold is let go once the last chunk is sent; the guard
// when the stream ends, which cancels a job its client left. The client has
// heard nothing since `silent_since`: the first keep-alive is due from then.
BodyStream stream_job_chunks(std::string job_id, AppState state, ChatStreamHolds holds,
                             std::chrono::milliseconds keep_alive = event_keep_alive,
                             std::chrono::steady_clock::time_point silent_since = std::chrono::steady_clock::now());

}  // namespace tavrin::server
