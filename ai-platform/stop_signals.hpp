#pragma once
// SIGTERM and SIGINT as stop requests: the first one cancels every token
// registered here. Once the handlers are installed, later signals of either
// kind no longer end the process, so an orderly shutdown is never cut short.
#include "ai-platform/shutdown.hpp"

namespace tavrin::platform {

// Cancels `token` on the first SIGTERM or SIGINT (at once when one has already
// arrived). False when the watch cannot be set up; the token is then untouched.
bool cancel_on_stop_signals(ShutdownToken token);

// The console's interrupt watch: as cancel_on_stop_signals, but a watch that
// cannot be set up cancels the token at once, so the server stops in order
// rather than run on without a way to stop it.
void ctrl_c_watcher(ShutdownToken token);

}  // namespace tavrin::platform
