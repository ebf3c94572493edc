#pragma once
// The server-sent events of a streamed Responses request: the two opening
// events, the job's streamed items as they come, then the closing events of
// the finished object or one "response.failed". Numbered from 0, no [DONE].
#include <chrono>
#include <memory>
#include <string>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/inference/open_request_guard.hpp"

namespace tavrin::server {

struct ResponsesStreamState {
  std::string job_id;
  json::Value initial_response;
  std::shared_ptr<Locked<SharedData>> shared;
  // Where the job's news (its change notifications) is told.
  std::shared_ptr<JobNews> news;
  // Held until the stream ends or is dropped.
  RequestGuard guard;
  // Keeps the job's output and result until the stream has them.
  JobHold hold;
};

// The stream's body; writes what the job has new as soon as it is told.
BodyStream stream_responses_events(ResponsesStreamState state,
                                   std::chrono::milliseconds keep_alive = event_keep_alive);

}  // namespace tavrin::server
