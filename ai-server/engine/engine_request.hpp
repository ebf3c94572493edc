#pragma once
// One chat-completions request carried through the engine: engine running
// for the request's model and context, prompt measured in engine tokens, the
// job marked running, then a token count or the completion, plain or streamed.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/engine/engine_slot.hpp"

namespace tavrin::server {

struct AppState;

// `id` names the job (or the calibration operation); only the kind "count"
// changes the flow. The caller holds the slot's lock for the whole run. An
// engine that answers a request of the run outside 2xx ends the run, and
// what it answered is the slot's `refusal` until the next run.
boost::asio::awaitable<Result<json::Value>> run_engine_request(std::string_view id, std::string_view kind,
                                                               RunningEngine& engine, const AppState& state,
                                                               const InferenceTarget& target,
                                                               const json::Value& request);

// POST of one measuring request to the engine; the input-token answer is
// checked as a count answer, any other answer read as JSON within 16 MiB.
// An answer outside 2xx is kept as the slot's `refusal`; one of 5xx refuses
// only this request when the engine settles within `times`.
boost::asio::awaitable<Result<json::Value>> count_input_tokens_via_engine(std::string_view path,
                                                                          RunningEngine& engine,
                                                                          const json::Value& body, EngineTimes times);

}  // namespace tavrin::server
