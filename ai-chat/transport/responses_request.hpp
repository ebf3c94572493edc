#pragma once
// The input of a responses request built from a stored conversation, and the
// members both request bodies share.
#include <cstdint>
#include <string_view>

#include "ai-chat/application/chat_error.hpp"
#include "ai-chat/store/history_store.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {

inline constexpr std::size_t max_image_parts = 4;
inline constexpr std::size_t max_file_parts = 8;
inline constexpr std::size_t max_file_part_bytes = 16'777'216;
inline constexpr std::size_t max_input_measure = 33'554'432;
inline constexpr std::size_t max_first_body_bytes = 33'546'240;

// The conversation's items, leaving out the message being answered.
ChatResult<json::Array> build_responses_body(HistoryStore& store, std::string_view chat_id,
                                             std::string_view answered_id, const json::Value& capabilities,
                                             const json::Value& model_entry);

// {model, input, reasoning?}: reasoning {"effort":"none"} only when the
// model's efforts hold "none". `input` is an item array, or one text.
json::Object responses_body_head(std::string_view model, json::Value input, const json::Value& model_entry);

// What a request of a chat turn tells the server's queue of itself: a conversation, and, without a
// client key (whose name the server takes for the application, refusing any other), this program.
json::Object conversation_metadata(bool has_key);

// The same for a model's test from the administration: this program, of no category.
json::Object probe_metadata(bool has_key);

// The `input_tokens` of a count reply: a whole number of at least 1, else
// INVALID_SERVER_RESPONSE.
ChatResult<std::uint64_t> read_input_tokens(const json::Value& reply);

}  // namespace tavrin::chat
