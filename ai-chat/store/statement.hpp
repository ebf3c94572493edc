#pragma once
// A prepared SQLite statement with positional parameters bound in order, and
// the cache that keeps statements prepared between calls. A statement is
// reset when its user lets go of it, so no result set outlives an operation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ai-chat/application/chat_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::chat {

class Statement {
 public:
  // `owned`: finalized at the end instead of going back to a cache.
  Statement(sqlite3_stmt* statement, bool owned, bool* in_use, int prepare_result);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the arguments to ?1, ?2, ... Texts are bound without copying and
  // must outlive the statement's use; an unsigned value above the largest
  // signed 64-bit integer does not bind.
  template <class... A>
  Statement& bind(const A&... values) {
    int index = 1;
    (bind_one(index++, values), ...);
    return *this;
  }

  // True while a row is there to read.
  ChatResult<bool> step();
  // Steps to the end, ignoring rows.
  ChatResult<void> run();

  // Column readers of the current row. A column of the wrong type, a negative
  // unsigned value or a text that is not UTF-8 marks the row as unreadable.
  std::string text(int column);
  std::optional<std::string> optional_text(int column);
  std::uint64_t unsigned_integer(int column);
  std::optional<std::uint64_t> optional_unsigned(int column);
  bool boolean(int column);
  std::int64_t integer(int column);
  // Bytes of a text column without reading it.
  std::size_t text_bytes(int column);
  // LOCAL_DATABASE_UNAVAILABLE once a column could not be read.
  ChatResult<void> row_status() const;

 private:
  void bind_one(int index, std::string_view value);
  void bind_one(int index, const std::string& value) { bind_one(index, std::string_view(value)); }
  void bind_one(int index, const char* value) { bind_one(index, std::string_view(value)); }
  void bind_one(int index, std::int64_t value);
  void bind_one(int index, std::uint64_t value);
  void bind_one(int index, bool value);
  void bind_one(int index, std::nullopt_t);
  void bind_one(int index, const std::optional<std::string>& value);
  void bind_one(int index, const std::optional<std::uint64_t>& value);
  void bind_one(int index, std::optional<std::string_view> value);
  void note(int result);

  sqlite3_stmt* statement_ = nullptr;
  bool owned_ = false;
  bool* in_use_ = nullptr;
  int failure_ = 0;  // the first failing result code
  bool unreadable_ = false;
};

class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // A cached statement, or a fresh one while the cached one is in use.
  Statement get(sqlite3* db, std::string_view sql);
  void clear();

 private:
  struct Entry {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace tavrin::chat
