#pragma once
// Telling a stalled engine from a slow one while a request waits on it. An
// engine that sends nothing for a long while may be reading a long prompt on
// a slow CPU; its health route answers either way, from its HTTP threads. Its
// work shows on its metrics, which it answers between two decodes: a request
// in hand, or a decode count that moved. One that shows no progress within
// the limit, or whose process is stopped, has stalled, and the run waiting on
// it would wait for ever. A process held by a debugger is neither.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "ai-core/engine/engine_metrics.hpp"
#include "ai-server/engine/engine_slot.hpp"

namespace tavrin::server {

// The engine's metrics, answered within `limit`; nothing without an answer,
// or with one outside 2xx or one that does not read.
boost::asio::awaitable<std::optional<EngineLoad>> ask_engine_load(const RunningEngine& engine,
                                                                  std::chrono::milliseconds limit);

// Ends once the engine has stalled: a request of the run has waited on it and
// it has shown no progress (a byte to a request of the run, its metrics) for
// `times.progress_limit`, or its process has been stopped past
// `times.quiet_limit` of quiet. It is asked once a quiet limit has passed
// without progress; time that a debugger holds it does not count. Looks every
// `tick`; runs until cancelled otherwise.
boost::asio::awaitable<void> until_engine_stalls(const RunningEngine& engine, EngineTimes times,
                                                 std::chrono::milliseconds tick);

// After a run that failed without the engine being at fault (abandoned by a
// cancel or a time limit, refused): whether the engine is kept. It is, when it
// still serves, its health route answers 2xx and its metrics show it holds no
// request, within the progress limit counted from its last progress; while it
// answers that it still holds one it must show progress at least every
// `times.settle_limit`. One held by a debugger is kept, a stopped one is not.
// The caller holds the slot's lock.
boost::asio::awaitable<bool> engine_settled(RunningEngine& engine, EngineTimes times);

}  // namespace tavrin::server
