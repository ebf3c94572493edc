#pragma once
// Telling a stalled engine from a slow one while a request waits on it. An
// engine that sends nothing for a long while may be reading a long prompt on
// a slow CPU, in one decode of minutes, or waiting on its model's pages from
// a slow disk; its health route answers either way, from its HTTP threads.
// Its work shows in its job's processes (a wrapper's descendants, one in a
// PID namespace of its own, count; found as platform::JobMeter says), and on
// its metrics, which it answers between two decodes only: a request in hand,
// or a decode count that moved. A request to its metrics still waiting is no
// answer either way. The rule, in one sentence: an engine has stalled when,
// with a request of the run waiting on it, it shows no progress (a byte to a
// request of the run, a decode or a request in hand on its metrics, a
// twentieth of a CPU over the last second or more or a thread running at two
// looks in a row, bytes read from storage or a page read in) for the
// progress limit; or when, once its rates are known, no decode has been seen
// to end and nothing read from storage for its decode limit (ten times what
// the rates give one decode of the request, plus the progress limit), however
// its threads spin; or when its process is stopped past the quiet limit.
// Until the rates are known, a wedge whose threads busy-loop cannot be told
// from a long decode and is held to the request's own time limit alone. A
// process held by a debugger is neither stalled nor slow: that time does not
// count.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "ai-core/engine/engine_metrics.hpp"
#include "ai-server/engine/engine_slot.hpp"

namespace tavrin::server {

// The engine's metrics, answered within `limit`; nothing without an answer,
// or with one outside 2xx or one that does not read.
boost::asio::awaitable<std::optional<EngineLoad>> ask_engine_load(const RunningEngine& engine,
                                                                  std::chrono::milliseconds limit);

// Ends once the engine has stalled, by the rule above, the limits those of
// `times` and the decode limit the run's progress holds. Its process is
// looked at every `tick`, each second at most; its metrics are asked beside
// once a quiet limit has passed without progress (with a decode limit,
// without a decode seen to end). Runs until cancelled otherwise.
boost::asio::awaitable<void> until_engine_stalls(const RunningEngine& engine, EngineTimes times,
                                                 std::chrono::milliseconds tick);

// Before a completion of `prompt_tokens` read `batch` at a time: the
// engine's rates as its metrics give them (kept on the slot, and those kept
// for the same identity while a new process has not yet measured its own),
// and from them the decode limit of the run's progress; none without rates.
// The caller holds the slot's lock.
boost::asio::awaitable<void> limit_decodes(RunningEngine& engine, std::uint64_t prompt_tokens, std::uint32_t batch,
                                           EngineTimes times);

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
