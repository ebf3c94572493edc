#pragma once
// The one rule of every streamed answer for how it tells its job's failure,
// as the answer's status or as the stream's last event: what the job has
// streamed decides, never when a route looks. A request that asked for the
// job (a streamed chat completion or Responses request) starts its stream
// once the job has streamed its first item or ended: what refuses the job
// before then (the engine, the context, a cancel) is answered with its
// status and JSON error, as the same request unstreamed is, since a client's
// retry logic reads the status; what fails after the first item is the
// stream's last event, however late the route looks. A job that gives
// nothing for the keep-alive period starts its stream all the same, so that
// the client hears from the server as often as a stream promises. A request
// that follows a job asked for before (the job's event stream) starts at
// once: the job's failure is not that request's, and is its stream's end.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin {
struct Job;
}

namespace tavrin::server {

struct AppState;

// Whose stream: the request that asked for the job, whose answer is the
// job's, or one that follows a job it did not ask for.
enum class StreamReader { asker, follower };

enum class StreamStart { wait, now };

// Under the shared-data lock, one look at the job (none: it is not in the
// table): whether its stream waits or starts, or the answer in its place:
// the job's failure, or UNKNOWN_JOB, 503 for an asker, whose job left the
// table after its admission, 404 for a follower.
std::expected<StreamStart, HttpResponse> stream_start(const Job* job, StreamReader reader);

// An asker's wait for its stream's start: nothing once the stream may
// start; else the answer in its place, as stream_start says, or
// REQUEST_CANCELLED (409) when the client went first.
boost::asio::awaitable<std::optional<HttpResponse>> await_stream_start(
    const AppState& state, const HttpRequest& request, std::string_view job_id,
    std::chrono::milliseconds longest = event_keep_alive);

}  // namespace tavrin::server
