#pragma once
// The asynchronous main body: background tasks, the listener loop that keeps
// the plain-HTTP port in line with the settings, and the ordered shutdown.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// Runs until the shutdown token is cancelled; returns the code of a failure
// that stopped the server.
boost::asio::awaitable<std::expected<void, std::string>> serve_async_main(AppState state);

}  // namespace tavrin::server
