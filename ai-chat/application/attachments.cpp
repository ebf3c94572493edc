/*
 * Checks files against the chat's model and the server's listed formats, then imports them into
 * the store as pending attachments. attach_files works in two passes: it classifies each path into
 * a plan first, so a wrong type stops the call before anything is copied, and then imports the
 * plan, undoing its own imports if one fails. turns_mutex is held through both passes. Attaching
 * and removing both answer with the pending list read back from the store.
 */
#include "ai-chat/application/attachments.hpp"

#include "ai-chat/store/attachment_files.hpp"
#include "ai-chat/store/chats.hpp"
#include "ai-chat/transport/server_discovery.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/text.hpp"

namespace tavrin::chat {

namespace {

constexpr std::uint64_t image_limit = 8'388'608;
constexpr std::uint64_t text_limit = 4'194'304;

// Only this exact string counts; another type or value means not supported.
bool says_supported(const json::Value& value) { return value.is_string() && value.as_string() == "supported"; }

// The limit a refusal broke: the size cap of the file's kind, or the count of pending attachments.
ChatError with_limit(ChatError error, std::uint64_t size_limit) {
  if (error.code == "FILE_SIZE_LIMIT") error.limit = size_limit;
  if (error.code == "ATTACHMENT_LIMIT") error.limit = max_pending_attachments;
  return error;
}

// The front end says which file was refused: by its name, when that is text it can show.
std::unexpected<ChatError> refused(ChatError error, const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (json::is_valid_utf8(name)) error.file = name;
  return std::unexpected(std::move(error));
}

ChatResult<json::Value> pending_list(Backend& backend, std::string_view chat_id) {
  auto pending = list_attachments(*backend.store, chat_id, std::nullopt);
  if (!pending) return std::unexpected(pending.error());
  return json::to_value(*pending);
}

}  // namespace

// "photo.JPG" gives "jpg" and "a.tar.gz" gives "gz"; ".profile" and "notes." give an empty string.
// An extension that is not valid UTF-8 is treated as none.
std::string file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return {};
  const std::string_view extension = name.substr(dot + 1);
  if (!json::is_valid_utf8(extension)) return {};
  return ascii_lower(extension);
}

// Decides by extension alone and does not open the file. Images depend only on the model; any
// other file needs the model's text support and a server format that lists its extension.
ChatResult<ImportPlanEntry> classify_file(const std::filesystem::path& path, const json::Value& model_entry,
                                          const json::Value& capabilities) {
  const std::string extension = file_extension(path.filename().string());
  const json::Value& accepts = json_member(model_entry, "attachments");
  if (extension == "png" || extension == "jpg" || extension == "jpeg") {
    if (auto takes = check_image_input(model_entry); !takes) return std::unexpected(takes.error());
    return ImportPlanEntry{path, "image", extension == "png" ? "image/png" : "image/jpeg", image_limit};
  }
  if (!says_supported(json_member(accepts, "text"))) return chat_failure("MODEL_FILE_UNAVAILABLE");
  const json::Value& formats = json_member(json_member(json_member(capabilities, "attachments"), "text"), "formats");
  if (formats.is_array()) {
    for (const auto& format : formats.as_array()) {
      const json::Value& extensions = json_member(format, "extensions");
      // A malformed format entry is skipped, so the remaining ones can still match.
      if (!format.is_object() || !extensions.is_array()) continue;
      for (const auto& listed : extensions.as_array()) {
        // The file's extension is already lower-cased and the comparison is exact, so a listed
        // "txt" matches "A.TXT". The first format that lists it supplies the MIME type.
        if (!listed.is_string() || listed.as_string() != extension) continue;
        const json::Value& mime = json_member(format, "mime_type");
        return ImportPlanEntry{path, "text", mime.is_string() ? std::string(mime.as_string()) : "text/plain",
                               text_limit};
      }
    }
  }
  return chat_failure("UNSUPPORTED_FILE_TYPE");
}

ChatResult<json::Value> attach_files(Backend& backend, std::string_view chat_id,
                                     const std::vector<std::filesystem::path>& paths) {
  // Done before turns_mutex is taken, because it locks current_mutex, which must not nest inside.
  if (auto client = connection_for_chat(backend, chat_id); !client) return std::unexpected(client.error());
  // No turn of this chat is admitted or retired while its files are copied.
  std::lock_guard turns(backend.turns_mutex);
  if (backend.turns.contains(chat_id)) return chat_failure("CHAT_BUSY");
  const json::Value discovery = backend.discovery_copy();
  auto chat = get_chat_draft(*backend.store, chat_id);
  if (!chat) return std::unexpected(chat.error());
  auto entry = require_submittable_model(discovery, chat->model);
  if (!entry) return std::unexpected(entry.error());
  auto pending = list_attachments(*backend.store, chat_id, std::nullopt);
  if (!pending) return std::unexpected(pending.error());
  // Existing and new files count together, and the batch is refused as a whole. The 0 is never
  // used: for this code with_limit fills in max_pending_attachments.
  if (pending->size() + paths.size() > max_pending_attachments)
    return std::unexpected(with_limit(new_chat_error("ATTACHMENT_LIMIT"), 0));
  std::vector<ImportPlanEntry> plan;
  for (const auto& path : paths) {
    auto classified = classify_file(path, *entry, json_member(discovery, "capabilities"));
    if (!classified) return refused(classified.error(), path);
    plan.push_back(std::move(*classified));
  }
  std::vector<std::string> imported;
  for (const auto& item : plan) {
    auto added = add_attachment_file(*backend.store, chat_id, item.path, item.kind, item.mime, item.size_limit);
    if (!added) {
      // If the third of three files fails, the first two are removed again, so the call adds all
      // files or none. Results of the removals are ignored, and the caller sees the error that
      // caused them.
      for (const auto& id : imported) (void)remove_pending_attachment(*backend.store, chat_id, id);
      return refused(with_limit(added.error(), item.size_limit), item.path);
    }
    imported.push_back(added->id);
  }
  return pending_list(backend, chat_id);
}

ChatResult<json::Value> remove_attachment(Backend& backend, std::string_view chat_id, std::string_view file_id) {
  if (auto removed = remove_pending_attachment(*backend.store, chat_id, file_id); !removed)
    return std::unexpected(removed.error());
  return pending_list(backend, chat_id);
}

}  // namespace tavrin::chat
