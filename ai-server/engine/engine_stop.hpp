#pragma once
// Ending the engine of the slot: every caller (a restart, calibration, a
// storage change, an update, the unload route) goes through this one stop.
#include <boost/asio/awaitable.hpp>

#include "ai-core/api_error.hpp"
#include "ai-server/engine/engine_slot.hpp"

namespace tavrin::server {

// Kills the engine's job, waits for its exit (at most `end_limit`) and, for
// at most a second, for its output readers, then clears everything the slot
// says about a running engine and removes the key file. A process that has
// not ended by then is left among the unending ones, reaped when it ends.
// The caller holds the slot's lock. Only a failed wait for the exit is an
// error; the slot is cleared all the same.
boost::asio::awaitable<Result<void>> stop_engine(RunningEngine& engine);

// A copy of the list, taken under its lock.
std::vector<UnendingEngine> unending_engines(const RunningEngine& engine);

// The stop as the unload and component-removal handlers call it.
inline boost::asio::awaitable<Result<void>> unload_engine(RunningEngine& engine) { return stop_engine(engine); }

}  // namespace tavrin::server
