/*
 * Turns a stored conversation into the input items of a request, and supplies the small members
 * and the count reader that go with it. The builder walks the messages in order and checks the
 * model's abilities and the size limits as it goes. It returns either the whole list or the first
 * error, never a shortened conversation.
 */
#include "ai-chat/transport/responses_request.hpp"

#include "ai-chat/store/attachment_files.hpp"
#include "ai-chat/store/chats.hpp"
#include "ai-chat/transport/server_discovery.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::chat {

namespace {

bool says_supported(const json::Value& value) { return value.is_string() && value.as_string() == "supported"; }

}  // namespace

json::Object responses_body_head(std::string_view model, json::Value input, const json::Value& model_entry) {
  json::Object body;
  body["model"] = model;
  body["input"] = std::move(input);
  if (asks_no_reasoning(model_entry)) body["reasoning"] = json::Object{{"effort", "none"}};
  return body;
}

json::Object probe_metadata(bool has_key) {
  json::Object metadata;
  if (!has_key) metadata["application"] = "Tavrin AI Chat";
  return metadata;
}

json::Object conversation_metadata(bool has_key) {
  json::Object metadata = probe_metadata(has_key);
  metadata["category"] = "conversation";
  return metadata;
}

ChatResult<std::uint64_t> read_input_tokens(const json::Value& reply) {
  const json::Value& tokens = json_member(reply, "input_tokens");
  // The JSON value may hold a whole number as signed or unsigned, so both are read. Zero, negative
  // numbers, fractions and a missing member fall through to the error.
  if (tokens.is_uint64() && tokens.as_uint64() >= 1) return tokens.as_uint64();
  if (tokens.is_int64() && tokens.as_int64() >= 1) return static_cast<std::uint64_t>(tokens.as_int64());
  return chat_failure("INVALID_SERVER_RESPONSE");
}

ChatResult<json::Array> build_responses_body(HistoryStore& store, std::string_view chat_id,
                                             std::string_view answered_id, const json::Value& capabilities,
                                             const json::Value& model_entry) {
  auto conversation = load_conversation(store, chat_id);
  if (!conversation) return std::unexpected(conversation.error());
  const json::Value& attachments = json_member(model_entry, "attachments");
  // Kept as a result and looked at only when an image turns up, so a model without image input
  // still serves text conversations.
  const auto images_allowed = check_image_input(model_entry);
  // Files need both the server's capabilities and the model's entry to say "supported".
  const bool files_allowed = says_supported(json_member(json_member(json_member(capabilities, "attachments"), "text"),
                                                        "state")) &&
                             says_supported(json_member(attachments, "text"));
  std::size_t images = 0;
  std::size_t files = 0;
  std::size_t file_bytes = 0;
  std::size_t measure = 0;
  json::Array items;
  for (const auto& message : *conversation) {
    // This is the placeholder of the answer now being asked for, so it is not part of the input.
    if (message.id == answered_id) continue;
    if (message.role == "assistant") {
      if (message.text.empty()) continue;
      items.push_back(json::Object{{"role", "assistant"}, {"content", message.text}});
      measure += message.text.size();
    } else {
      json::Array parts;
      if (!message.text.empty()) parts.push_back(json::Object{{"type", "input_text"}, {"text", message.text}});
      for (const auto& attachment : message.attachments) {
        auto bytes = read_attachment_data(store, attachment);
        if (!bytes) return std::unexpected(bytes.error());
        if (attachment.kind == "image") {
          if (!images_allowed) return std::unexpected(images_allowed.error());
          // The counters run over the whole conversation, not per message: a fourth image passes
          // and a fifth fails, even if sent many turns later.
          if (++images > max_image_parts) return chat_failure("IMAGE_LIMIT");
          parts.push_back(json::Object{{"type", "input_image"},
                                       {"image_url", "data:" + attachment.mime + ";base64," + base64_encode(*bytes)},
                                       {"detail", "auto"}});
        } else {
          if (!files_allowed) return chat_failure("MODEL_FILE_UNAVAILABLE");
          file_bytes += attachment.bytes;
          // Both limits are inclusive: eight files totalling exactly 16,777,216 bytes pass, a
          // ninth file or one more byte does not.
          if (++files > max_file_parts || file_bytes > max_file_part_bytes) return chat_failure("INPUT_FILE_LIMIT");
          parts.push_back(json::Object{
              {"type", "input_file"}, {"filename", attachment.name}, {"file_data", base64_encode(*bytes)}});
        }
      }
      if (!parts.empty()) {
        // Measures the parts as written JSON, so attachments count at their base64 size:
        // 16,777,216 file bytes become about 22.4 million characters. This must come before
        // `parts` is moved away.
        measure += json::write_compact(json::Value(parts)).size();
        items.push_back(json::Object{{"role", "user"}, {"content", std::move(parts)}});
      }
    }
    // Checked after each message, so an oversized conversation stops before further attachments
    // are read.
    if (measure > max_input_measure) return chat_failure("CONVERSATION_TOO_LARGE");
  }
  if (items.empty()) return chat_failure("EMPTY_MESSAGE");
  return items;
}

}  // namespace tavrin::chat
