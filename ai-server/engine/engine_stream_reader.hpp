#pragma once
// Reading the engine's streamed answer: chunks published on the job as they
// arrive, within fixed limits whatever the engine sends.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/engine/engine_client.hpp"

namespace tavrin::server {

struct AppState;

// {"chunks": [...]} for a chat request; the Responses completion for a
// request translated from the Responses API. Events published before a
// failure stay on the job.
boost::asio::awaitable<Result<json::Value>> read_engine_stream(EngineReply& reply, std::string_view id,
                                                               const json::Value& request, const AppState& state);

}  // namespace tavrin::server
