#pragma once
// While the server runs as the service, it asks the updater every 10
// seconds, and at once after a settings change, to bring the firewall in line
// with the saved configuration. It sends no configuration and ignores the
// outcome.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::chrono::seconds network_watch_interval{10};

// One reconcile_network request, bounded by the caller's own limit; its outcome is dropped.
using ReconcileSender = std::function<boost::asio::awaitable<void>()>;

// reconcile_network to the updater through the state's pipe endpoint, within
// the pipe client's 10 s limit.
ReconcileSender updater_reconcile_sender(AppState state);

// Ends at once outside service mode; else waits the interval (or a change
// notice), sends, and counts the next interval from the end of the request,
// until the shutdown token is cancelled.
boost::asio::awaitable<void> network_watcher_task(AppState state, ReconcileSender send, bool service,
                                                  std::chrono::steady_clock::duration interval = network_watch_interval);

}  // namespace tavrin::server
