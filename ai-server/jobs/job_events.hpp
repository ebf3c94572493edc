#pragma once
// GET /api/v1/jobs/{id}/events: a job's record whenever it changes, its
// streamed output items numbered from 1, and an end marker once it is
// finished. A client resumes with the id of the last item it received.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/jobs/job_hold.hpp"

namespace tavrin::server {

// "Last-Event-ID" as an unsigned decimal with an optional leading "+";
// anything else, and a value beyond 64 bits, is 0.
std::uint64_t parse_last_event_id(std::optional<std::string_view> value);

boost::asio::awaitable<HttpResponse> handle_job_events(RouteInput input);

// Follows the job every 50 ms until it is finished or leaves the table,
// holding its output meanwhile.
BodyStream stream_job_events(std::string job_id, AppState state, std::uint64_t counter, JobHold hold,
                             std::chrono::milliseconds keep_alive = event_keep_alive);

}  // namespace tavrin::server
