#pragma once
// When a streamed answer starts: not before its job has streamed its first
// item or ended, so that what refuses the job before then (the engine, the
// context, a cancel) is answered with its status and JSON error, as the same
// request unstreamed is; a client's retry logic reads the status. A job that
// gives nothing for the keep-alive period starts its stream all the same, so
// that the client hears from the server as often as a stream promises.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string_view>

#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

struct AppState;

// Nothing once the stream may start; else the answer in its place: the job's
// failure, UNKNOWN_JOB (503) when it left the table, REQUEST_CANCELLED (409)
// when the client went first.
boost::asio::awaitable<std::optional<HttpResponse>> await_stream_start(
    const AppState& state, const HttpRequest& request, std::string_view job_id,
    std::chrono::milliseconds longest = event_keep_alive);

}  // namespace tavrin::server
