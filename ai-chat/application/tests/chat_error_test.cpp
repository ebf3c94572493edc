/*
 * Checks that error codes are filtered by shape, that an error turns into a fixed JSON form, and
 * that storage, decoding and SQLite faults map to fixed codes. The tests call plain functions and
 * share no state, so they can run in any order. The two table tests print the failing input beside
 * the mismatch.
 */
#include "ai-chat/application/chat_error.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>

#include "ai-core/json/json.hpp"

namespace tavrin::chat {
namespace {

TEST(ChatError, CodeShapeRule) {
  struct Case {
    std::string code;
    std::string expected;
  };
  // 128 characters is the longest code kept. One more "A" makes 129, and the whole code is
  // replaced, not cut.
  const std::string longest(128, 'A');
  const std::vector<Case> cases = {
      {"CHAT_BUSY", "CHAT_BUSY"},
      {"lower_Case_9", "lower_Case_9"},
      {longest, longest},
      {longest + "A", "SERVER_REQUEST_FAILED"},
      {"", "SERVER_REQUEST_FAILED"},
      {"HAS SPACE", "SERVER_REQUEST_FAILED"},
      {"HAS-HYPHEN", "SERVER_REQUEST_FAILED"},
      {"\xC3\x84RGER", "SERVER_REQUEST_FAILED"},
  };
  for (const Case& c : cases) {
    const ChatError error = new_chat_error(c.code);
    EXPECT_EQ(error.code, c.expected) << c.code;
    EXPECT_FALSE(error.status.has_value());
  }
}

// An absent status is still written, as null, while "file" and "limit" appear only when a file is
// named.
TEST(ChatError, JsonFormWritesAbsentStatusAsNullAndNamesARefusedFile) {
  EXPECT_EQ(json::write_compact(chat_error_json(new_chat_error("CHAT_BUSY"))), R"({"code":"CHAT_BUSY","status":null})");
  EXPECT_EQ(json::write_compact(chat_error_json(ChatError{"RATE_LIMITED", 429})),
            R"({"code":"RATE_LIMITED","status":429})");
  EXPECT_EQ(json::write_compact(chat_error_json(ChatError{"FILE_SIZE_LIMIT", std::nullopt, "notes.txt", 4194304})),
            R"({"code":"FILE_SIZE_LIMIT","status":null,"file":"notes.txt","limit":4194304})");
}

TEST(ChatError, MappingsKeepOnlyTheirFixedCode) {
  EXPECT_EQ(storage_error(std::make_error_code(std::errc::no_space_on_device)), new_chat_error("LOCAL_STORAGE_UNAVAILABLE"));
  json::DecodeFault fault;
  // The message holds a path on purpose: equality with a bare INVALID_DATA error shows that none
  // of it is carried over.
  fault.message = "secret /home/user/path";
  EXPECT_EQ(invalid_data_error(fault), new_chat_error("INVALID_DATA"));
}

// Each database fault by its cause, extended result codes included; the system error
// counts only where SQLite reports a plain input/output failure.
TEST(ChatError, DatabaseFaultsByCause) {
  struct Case {
    int result;
    int system_error;
    const char* code;
  };
  // Extended codes keep the primary code in their low byte: SQLITE_IOERR_WRITE is 778, and 778 &
  // 255 is 10, SQLITE_IOERR. SQLITE_CONSTRAINT with ENOSPC shows a system error being ignored.
  const std::vector<Case> cases = {
      {SQLITE_CORRUPT, 0, "LOCAL_DATABASE_CORRUPT"},
      {SQLITE_CORRUPT_INDEX, 0, "LOCAL_DATABASE_CORRUPT"},
      {SQLITE_NOTADB, 0, "LOCAL_DATABASE_CORRUPT"},
      {SQLITE_BUSY, 0, "HISTORY_BUSY"},
      {SQLITE_BUSY_SNAPSHOT, 0, "HISTORY_BUSY"},
      {SQLITE_LOCKED, 0, "HISTORY_BUSY"},
      {SQLITE_FULL, ENOSPC, "LOCAL_DISK_FULL"},
      {SQLITE_IOERR_WRITE, EDQUOT, "LOCAL_DISK_FULL"},
      {SQLITE_IOERR_WRITE, EFBIG, "LOCAL_DISK_FULL"},
      {SQLITE_IOERR_WRITE, EIO, "LOCAL_DATABASE_UNAVAILABLE"},
      {SQLITE_CANTOPEN, EISDIR, "LOCAL_DATABASE_CANNOT_OPEN"},
      {SQLITE_READONLY, 0, "LOCAL_STORAGE_READ_ONLY"},
      {SQLITE_READONLY_DIRECTORY, 0, "LOCAL_STORAGE_READ_ONLY"},
      {SQLITE_MISMATCH, 0, "LOCAL_DATABASE_UNAVAILABLE"},
      {SQLITE_CONSTRAINT, ENOSPC, "LOCAL_DATABASE_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(database_error(c.result, c.system_error).code, c.code) << c.result << " " << c.system_error;
  }
}

}  // namespace
}  // namespace tavrin::chat
