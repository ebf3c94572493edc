#pragma once
// Attachment files: copies of the files a user attached, kept in the
// attachments folder under their id, with their digest in the store.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ai-chat/application/chat_records.hpp"
#include "ai-chat/store/history_store.hpp"

namespace tavrin::chat {

inline constexpr std::size_t max_pending_attachments = 8;
inline constexpr std::uint64_t max_attachment_read_bytes = 16'777'216;

// Copies `source` into the store as a pending attachment of the chat.
ChatResult<AttachmentInfo> add_attachment_file(HistoryStore& store, std::string_view chat_id,
                                               const std::filesystem::path& source, std::string_view kind,
                                               std::string_view mime, std::uint64_t size_limit);
// The stored bytes, checked against the recorded size and digest.
ChatResult<std::string> read_attachment_data(HistoryStore& store, const AttachmentInfo& attachment);
// Drops a pending attachment of the chat (a missing one is no error), then
// the files nothing refers to any more.
ChatResult<void> remove_pending_attachment(HistoryStore& store, std::string_view chat_id,
                                           std::string_view attachment_id);

// INVALID_FILENAME unless the name is 1 to 255 bytes of UTF-8 without a
// control character.
ChatResult<void> check_attachment_name(std::string_view name);

}  // namespace tavrin::chat
