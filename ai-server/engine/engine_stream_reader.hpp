#pragma once
// Reading the engine's streamed answer: chunks published on the job as they
// arrive, within limits whatever the engine sends: each chunk's, the answer's
// text, and the memory budget for what the stream holds.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/engine/engine_client.hpp"

namespace tavrin::server {

struct AppState;

// {"chunks": [...]} for a chat request; the Responses completion for a
// request translated from the Responses API. RESULT_TOO_LARGE (503) past the
// answer's limit, or when the kept chunks and the published events pass
// `max_memory_bytes`. Events published before a failure stay on the job.
boost::asio::awaitable<Result<json::Value>> read_engine_stream(EngineReply& reply, std::string_view id,
                                                               const json::Value& request, const AppState& state);

}  // namespace tavrin::server
