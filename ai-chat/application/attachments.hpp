#pragma once
// Files attached to a chat's draft: classified by extension against the
// chat model and the server's formats, then copied by the store.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai-chat/application/backend.hpp"

namespace tavrin::chat {

struct ImportPlanEntry {
  std::filesystem::path path;
  std::string kind;
  std::string mime;
  std::uint64_t size_limit = 0;
};

// The text after the last "." that is not the name's first character,
// lower-cased; empty when there is none.
std::string file_extension(std::string_view name);

ChatResult<ImportPlanEntry> classify_file(const std::filesystem::path& path, const json::Value& model_entry,
                                          const json::Value& capabilities);

// The chat's pending attachments after the imports.
ChatResult<json::Value> attach_files(Backend& backend, std::string_view chat_id,
                                     const std::vector<std::filesystem::path>& paths);
ChatResult<json::Value> remove_attachment(Backend& backend, std::string_view chat_id, std::string_view file_id);

}  // namespace tavrin::chat
