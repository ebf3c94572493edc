#pragma once
// Telling a stalled engine from a slow one while a request waits on it. An
// engine that sends nothing for a long while may be reading a long prompt on
// a slow CPU, in one decode of minutes; its health route answers either way,
// from its HTTP threads. Its work shows in its job's processes (a wrapper's
// descendants, one in a PID namespace of its own, count), CPU time used or a
// thread running, and on its metrics, which it answers between two decodes
// only: a request in hand, or a decode count that moved. A request to its
// metrics still waiting is no answer either way. One that shows no progress
// within the limit, or whose process is stopped, has stalled, and the run
// waiting on it would wait for ever. A process held by a debugger is neither.
// A wedged engine whose threads busy-loop cannot be told from a long decode
// by any of this: it is held to the request's own time limit alone.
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
// it has shown no progress (a byte to a request of the run, its process
// computing, its metrics) for `times.progress_limit`, or its process has
// been stopped past `times.quiet_limit` of quiet. Its process is looked at
// every `tick`, each second at most; its metrics are asked beside once a
// quiet limit has passed without progress. Time that a debugger holds it does
// not count. Runs until cancelled otherwise.
boost::asio::awaitable<void> until_engine_stalls(const RunningEngine& engine, EngineTimes times,
                                                 std::chrono::milliseconds tick);

// After a run that failed without the engine being at fault (abandoned by a
// cancel or a time limit, refused): whether the engine is kept. It is, when it
// still serves, its health route answers 2xx and its metrics show it holds no
// request, within the progress limit counted from its last progress; while
// it holds one it must show progress at least every `times.settle_limit`.
// After an unstreamed answer was abandoned (`unstreamed_left`) the metrics
// are asked only once its process has stopped computing, and seldom: each
// answer of the engine's loop starts again the second that the answer's task
// waits before it looks whether its client has gone. One held by a debugger
// is kept, a stopped one is not. The caller holds the slot's lock.
boost::asio::awaitable<bool> engine_settled(RunningEngine& engine, EngineTimes times, bool unstreamed_left = false);

}  // namespace tavrin::server
