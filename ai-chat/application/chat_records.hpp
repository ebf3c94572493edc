#pragma once
// The chat program's records as the store, the backend and the front end
// exchange them. Members are written in declared order, absent values as null.
#include <boost/describe/class.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-chat/application/chat_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {

struct ChatSummary {
  std::string id;
  std::string title;
  std::string model;
  std::string connection_id;
  std::string server_url;
  bool pinned = false;
  std::uint64_t updated_at = 0;
  std::string draft;
  bool busy = false;

  friend bool operator==(const ChatSummary&, const ChatSummary&) = default;
};
BOOST_DESCRIBE_STRUCT(ChatSummary, (), (id, title, model, connection_id, server_url, pinned, updated_at, draft, busy))

struct AttachmentInfo {
  std::string id;
  std::string name;
  std::uint64_t bytes = 0;
  std::string mime;
  std::string kind;  // "image" or "text"

  friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(AttachmentInfo, (), (id, name, bytes, mime, kind))

struct ChatMessage {
  std::string id;
  std::uint64_t ordinal = 0;
  std::string chat_id;
  std::string role;  // "user" or "assistant"
  std::string text;
  std::string model;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::uint64_t> input_tokens;
  std::uint64_t created_at = 0;
  std::vector<AttachmentInfo> attachments;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};
BOOST_DESCRIBE_STRUCT(ChatMessage, (),
                      (id, ordinal, chat_id, role, text, model, status, error, input_tokens, created_at, attachments))

struct ConnectionInfo {
  std::string id;
  std::string url;
  bool has_key = false;
  bool remembered = false;

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(ConnectionInfo, (), (id, url, has_key, remembered))

struct Preferences {
  std::string locale = "auto";
  std::string theme = "system";
  std::uint32_t output_budget = 1024;
  std::string preferred_model;

  // Stored preferences older than the model choice lack it; other members
  // (from a newer program) are ignored.
  static constexpr bool skip_unknown_members = true;
  static constexpr std::array<std::string_view, 1> defaulted_members{"preferred_model"};

  friend bool operator==(const Preferences&, const Preferences&) = default;
};
BOOST_DESCRIBE_STRUCT(Preferences, (), (locale, theme, output_budget, preferred_model))

// Reading does not validate; a reading failure is INVALID_DATA.
ChatResult<Preferences> read_preferences(std::string_view json_text);
ChatResult<Preferences> read_preferences(const json::Value& value);

// INVALID_PREFERENCES unless every rule holds.
ChatResult<void> validate_preferences(const Preferences& preferences);

}  // namespace tavrin::chat
