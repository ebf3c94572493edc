#pragma once
// Telling a hung engine from a slow one while a request waits on it. An
// engine that sends nothing for a long while may be reading a long prompt on
// a slow CPU; it still answers its health route from its HTTP threads. One
// whose process is stopped, or that leaves the health route unanswered, is
// hung, and the run waiting on it would wait for ever.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "ai-server/engine/engine_slot.hpp"

namespace tavrin::server {

// Ends once the engine is hung: a request of the run has waited on it past
// `times.quiet_limit` with nothing come, and its process is stopped or its
// health route gives no answer (of any status) within `times.health_limit`.
// Looks every `tick`; an engine that answered is asked again a quiet limit
// later. Runs until cancelled otherwise.
boost::asio::awaitable<void> until_engine_hung(const RunningEngine& engine, EngineTimes times,
                                               std::chrono::milliseconds tick);

}  // namespace tavrin::server
