#pragma once
// What one server offers: its capability document, its models with their
// inference entries, and which of them take requests now.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ai-chat/application/chat_error.hpp"
#include "ai-chat/transport/server_client.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {

inline constexpr std::size_t max_discovered_models = 10'000;

// {capabilities, models, connected, connection_id}.
boost::asio::awaitable<ChatResult<json::Value>> discover_server(const ServerClient& client,
                                                                CancelToken* cancel = nullptr);

// The model's entry: MODEL_NOT_AVAILABLE when absent, MODEL_NOT_READY when
// its can_submit is false.
ChatResult<json::Value> require_submittable_model(const json::Value& discovery, std::string_view model_id);

// A member of an object, or null for anything else.
const json::Value& json_member(const json::Value& value, std::string_view name);

}  // namespace tavrin::chat
