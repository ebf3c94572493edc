#pragma once
// The operations the front end asks for: JSON in, one JSON reply or one
// ChatError out. Chat turns report through the backend's event sink.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ai-chat/application/backend.hpp"

namespace tavrin::chat {

boost::asio::awaitable<ChatResult<json::Value>> run_application_op(BackendHandle backend, json::Value request);

// Admission of a turn: {"message_id", "detail", "chats"}.
ChatResult<json::Value> start_chat_turn(const BackendHandle& backend, std::string_view chat_id, std::string_view text);

}  // namespace tavrin::chat
