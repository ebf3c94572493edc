#include "ai-chat/application/chat_error.hpp"

#include "ai-core/json/record.hpp"

namespace tavrin::chat {

bool is_well_formed_code(std::string_view code) {
  if (code.empty() || code.size() > 128) return false;
  for (const char c : code) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

ChatError new_chat_error(std::string_view code) {
  return ChatError{is_well_formed_code(code) ? std::string(code) : std::string("SERVER_REQUEST_FAILED"), std::nullopt};
}

ChatError storage_error(std::error_code) { return new_chat_error("LOCAL_STORAGE_UNAVAILABLE"); }

ChatError database_error(int) { return new_chat_error("LOCAL_DATABASE_UNAVAILABLE"); }

ChatError invalid_data_error(const json::DecodeFault&) { return new_chat_error("INVALID_DATA"); }

json::Value chat_error_json(const ChatError& error) { return json::to_value(error); }

std::string chat_error_text(const ChatError& error) { return error.code; }

}  // namespace tavrin::chat
