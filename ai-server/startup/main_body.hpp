#pragma once
// The asynchronous main body: background tasks, the listener loop that keeps
// the plain-HTTP port in line with the settings, and the ordered shutdown.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

#include "ai-server/front_door/transport.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// The listener loop's periods and deadlines; tests shorten them.
struct ListenerTimes {
  // How often the settings are looked at for a new port or access mode.
  std::chrono::milliseconds settings_period{500};
  // What open requests on the old sockets get when the port is bound anew,
  // and at shutdown.
  std::chrono::milliseconds rebind_grace{1000};
  std::chrono::milliseconds shutdown_grace{2000};
  // How long past a grace the serving tasks are waited for; the loop goes on
  // without those that have not ended by then.
  std::chrono::milliseconds wait_margin{250};
};

// Runs until the shutdown token is cancelled; returns the code of a failure
// that stopped the server (for a port it cannot bind, the code followed by a
// sentence). Accepted connections are served on
// `connection_executors`, or on strands of the body's own executor without.
boost::asio::awaitable<std::expected<void, std::string>> serve_async_main(
    AppState state, ListenerTimes times = {}, ConnectionExecutors connection_executors = {});

}  // namespace tavrin::server
