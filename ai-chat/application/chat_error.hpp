#pragma once
// The chat program's one error value: a code and, for a server's reply, its
// HTTP status. Lower-level failures become fixed codes; their texts are
// dropped so that no path, server message or secret reaches the front end.
#include <boost/describe/class.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ai-core/json/json.hpp"

namespace tavrin::chat {

struct ChatError {
  std::string code;
  std::optional<std::uint16_t> status;
  // A refusal of one file to attach names it (its name alone, never its folder), with the limit
  // it broke: the bytes of a file's size cap, or the count of pending attachments.
  std::optional<std::string> file;
  std::optional<std::uint64_t> limit;

  friend bool operator==(const ChatError&, const ChatError&) = default;
};
BOOST_DESCRIBE_STRUCT(ChatError, (), (code, status))

template <class T>
using ChatResult = std::expected<T, ChatError>;

// 1 to 128 bytes of A-Z, a-z, 0-9 and _.
bool is_well_formed_code(std::string_view code);

// A code the program raises itself; any other text is SERVER_REQUEST_FAILED.
ChatError new_chat_error(std::string_view code);

inline std::unexpected<ChatError> chat_failure(std::string_view code) {
  return std::unexpected(new_chat_error(code));
}

ChatError storage_error(std::error_code error);
// `result_code` is the database library's result code and `system_error` the
// operating system's error number behind it, 0 when there is none. Each cause
// the user can act on has its own code: LOCAL_DATABASE_CORRUPT, HISTORY_BUSY
// (another process holds the database), LOCAL_DISK_FULL,
// LOCAL_DATABASE_CANNOT_OPEN and LOCAL_STORAGE_READ_ONLY; any other failure is
// LOCAL_DATABASE_UNAVAILABLE.
ChatError database_error(int result_code, int system_error = 0);
ChatError invalid_data_error(const json::DecodeFault& fault);

// {"code":..,"status":.. or null}, then "file" and "limit" when the error has them: the payload of
// a refused command.
json::Value chat_error_json(const ChatError& error);

}  // namespace tavrin::chat
