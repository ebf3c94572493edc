#pragma once
// The Files API: POST /v1/files stores one uploaded text file, GET and
// DELETE /v1/files/{id} describe and delete it; and the task that sweeps
// deleted and expired files away.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "ai-platform/task_handle.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// The upload form's body, read as it arrives.
boost::asio::awaitable<HttpResponse> handle_create_file(RouteInput input);
boost::asio::awaitable<HttpResponse> handle_retrieve_file(RouteInput input);
boost::asio::awaitable<HttpResponse> handle_delete_file(RouteInput input);

// The three routes, for `live_routes`.
void add_file_routes(std::vector<RouteBinding>& routes);

// Sweeps the store every `period` until the shutdown token is cancelled.
boost::asio::awaitable<void> run_file_cleanup(AppState state, std::chrono::milliseconds period = std::chrono::seconds(60));
platform::TaskHandle start_file_cleanup(const boost::asio::any_io_executor& executor, const AppState& state);

}  // namespace tavrin::server
