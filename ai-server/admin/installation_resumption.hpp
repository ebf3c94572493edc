#pragma once
// Installations that a stop or a crash of the server cut short go on by
// themselves once the server serves again: oldest first and one after the
// other, as installations run, at the offers they planned (a hub model at the
// revision first listed) and from the bytes their download files kept.
#include <boost/asio/awaitable.hpp>

#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// An installation whose plan cannot be read ends as STORAGE_CORRUPT; one that
// a start resumed before, and that made no progress until the server ended
// without a clean stop, as SERVER_ENDED_UNCLEANLY, its download files kept
// for a Retry. Each one resumed is marked so in operations.json before it
// goes on, so that the next start knows whether this run stopped cleanly.
boost::asio::awaitable<void> resume_interrupted_installations(AppState state);

}  // namespace tavrin::server
