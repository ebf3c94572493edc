#pragma once
// Keeps HTTPS as `tls/state.json` describes it, one pass per pause: the
// listeners follow the access mode, and the files of mode "external" are
// read again and served when they changed. HTTPS at start-up, before the
// plain port is bound.
#include <boost/asio/awaitable.hpp>

#include "ai-core/api_error.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// One pass: skipped while an update drains the server, a change holds the
// listeners, or the state cannot be read.
boost::asio::awaitable<void> tls_maintenance_pass(AppState state);

// A pass after every pause (the environment's), until the token is cancelled.
boost::asio::awaitable<void> tls_maintenance_task(AppState state);

// Activates a stored enabled state. Only a state that cannot be read is
// returned; every other failure is recorded and HTTPS stays off.
boost::asio::awaitable<Result<void>> start_tls(AppState state);

}  // namespace tavrin::server
