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

// Whether the chat's requests to this model carry reasoning {"effort":"none"}: its efforts hold "none".
bool asks_no_reasoning(const json::Value& model_entry);

// Whether the chat can send this model an image. Its "images" must be "supported"
// (MODEL_IMAGE_UNAVAILABLE); and since every turn is counted exactly first, a server that says
// an image needs a qualified count must list, in the model's qualification, an image profile
// that counts exactly for the reasoning the chat's requests carry (IMAGE_COUNT_UNQUALIFIED).
// The server's own check goes further (the limits of the request); this one never refuses
// what the server would take.
ChatResult<void> check_image_input(const json::Value& model_entry);

}  // namespace tavrin::chat
