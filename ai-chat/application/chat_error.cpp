/*
 * Builds ChatError values for local storage, SQLite and JSON decoding failures, and writes an
 * error as JSON. The builders pass their fixed codes through new_chat_error, which checks the
 * form, so their results have no status, file or limit.
 */
#include "ai-chat/application/chat_error.hpp"

#include <sqlite3.h>

#include <cerrno>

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

ChatError database_error(int result_code, int system_error) {
  // The low byte is SQLite's primary code, so extended codes reach the same cases:
  // SQLITE_IOERR_WRITE, 778, masks to 10, which is SQLITE_IOERR.
  switch (result_code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return new_chat_error("LOCAL_DATABASE_CORRUPT");
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return new_chat_error("HISTORY_BUSY");
    case SQLITE_FULL: return new_chat_error("LOCAL_DISK_FULL");
    case SQLITE_CANTOPEN: return new_chat_error("LOCAL_DATABASE_CANNOT_OPEN");
    case SQLITE_READONLY: return new_chat_error("LOCAL_STORAGE_READ_ONLY");
    case SQLITE_IOERR:
      // SQLite names only ENOSPC "full"; a quota or file size limit is the same to the user.
      if (system_error == ENOSPC || system_error == EDQUOT || system_error == EFBIG)
        return new_chat_error("LOCAL_DISK_FULL");
      // Another system error, or 0 for none, falls to the general code below.
      break;
    default: break;
  }
  return new_chat_error("LOCAL_DATABASE_UNAVAILABLE");
}

ChatError invalid_data_error(const json::DecodeFault&) { return new_chat_error("INVALID_DATA"); }

json::Value chat_error_json(const ChatError& error) {
  json::Value value = json::to_value(error);
  // file and limit are not among ChatError's described members, so to_value leaves them out; they
  // are added here when set.
  if (error.file) value.as_object()["file"] = *error.file;
  if (error.limit) value.as_object()["limit"] = *error.limit;
  return value;
}

}  // namespace tavrin::chat
