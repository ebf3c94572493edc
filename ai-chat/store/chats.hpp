#pragma once
// Chats and their messages in the history store.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-chat/application/chat_records.hpp"
#include "ai-chat/store/history_store.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {

inline constexpr std::size_t max_user_text_bytes = 1'048'576;
inline constexpr std::size_t max_answer_bytes = 8'388'608;
inline constexpr std::size_t max_page_bytes = 8'388'608;
inline constexpr std::size_t max_conversation_bytes = 33'554'432;
inline constexpr std::size_t page_messages = 100;

ChatResult<ChatSummary> create_chat(HistoryStore& store, std::string_view connection_id, std::string_view model);
// The summary with its draft; CHAT_NOT_FOUND when there is no such chat.
ChatResult<ChatSummary> get_chat_draft(HistoryStore& store, std::string_view chat_id);
// Pinned first, then the most recently updated; drafts left empty.
ChatResult<std::vector<ChatSummary>> list_chats(HistoryStore& store);
// `action`: "pin", "model", "draft" or "rename".
ChatResult<void> edit_chat(HistoryStore& store, std::string_view chat_id, std::string_view action,
                           std::string_view value);
ChatResult<void> delete_chat(HistoryStore& store, std::string_view chat_id);
ChatResult<void> clear_history(HistoryStore& store);
ChatResult<ChatSummary> clone_chat(HistoryStore& store, std::string_view source_chat_id,
                                   std::string_view connection_id);
// Stores the user's message with the chat's pending attachments and an answer
// placeholder ("counting"); CHAT_BUSY while an answer is in progress.
ChatResult<ChatMessage> append_turn(HistoryStore& store, std::string_view chat_id, std::string_view user_text,
                                    std::string_view model);
// Writes text, status, error and input tokens of an answer.
ChatResult<void> update_assistant_message(HistoryStore& store, const ChatMessage& message);
// Up to 100 messages (and 8 MiB of text) older than `before`, oldest first.
ChatResult<std::vector<ChatMessage>> load_message_page(HistoryStore& store, std::string_view chat_id,
                                                       std::optional<std::uint64_t> before);
// {"chat","messages","has_older","attachments"}.
ChatResult<json::Value> chat_detail_page(HistoryStore& store, std::string_view chat_id,
                                         std::optional<std::uint64_t> before);
// Every message of the chat, oldest first; CONVERSATION_TOO_LARGE above 32 MiB of text.
ChatResult<std::vector<ChatMessage>> load_conversation(HistoryStore& store, std::string_view chat_id);
// A message's attachments, or without a message id the chat's pending ones,
// in the order they were added.
ChatResult<std::vector<AttachmentInfo>> list_attachments(HistoryStore& store, std::string_view chat_id,
                                                         std::optional<std::string_view> message_id);

// The automatic title: the text's words joined by one space, cut after 60 characters.
std::string automatic_title(std::string_view user_text);

}  // namespace tavrin::chat
