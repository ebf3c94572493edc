#pragma once
// One chat turn: count the input, ask for the answer (streamed when the
// server says so), keep the assistant message current in the store and the
// window, and end in one final status.
#include <boost/asio/awaitable.hpp>

#include <cstdint>

#include "ai-chat/application/backend.hpp"
#include "ai-chat/application/chat_records.hpp"

namespace tavrin::chat {

struct TurnContext {
  BackendHandle backend;
  ServerClientHandle client;
  json::Value discovery;
  json::Value model_entry;
  ChatMessage message;
  CancelHandle cancel;
  std::uint32_t output_budget = 1024;
};

boost::asio::awaitable<ChatResult<void>> run_chat_turn(TurnContext& turn);
void finish_chat_turn(TurnContext& turn, const ChatResult<void>& outcome);
// Starts the turn's task on the backend's runtime, detached.
void spawn_chat_turn(TurnContext turn);

}  // namespace tavrin::chat
