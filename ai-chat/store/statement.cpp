/*
 * Wraps one SQLite statement from binding to reading, and keeps prepared statements for reuse
 * under their SQL text. The cache hands out a statement, the caller binds, steps and reads
 * columns, and the destructor finalizes the handle or gives it back to its entry. Errors are
 * carried along: a preparing or binding failure surfaces at the next step, a bad column when the
 * row status is asked for.
 */
#include "ai-chat/store/statement.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "ai-core/json/json.hpp"

namespace tavrin::chat {

Statement::Statement(sqlite3_stmt* statement, bool owned, bool* in_use, int prepare_result)
    : statement_(statement), owned_(owned), in_use_(in_use), failure_(prepare_result) {
  // SQLite reports success with a null handle for SQL that holds no statement, such as blank text.
  // Recording a failure here keeps that null from ever reaching sqlite3_step.
  if (statement_ == nullptr && failure_ == SQLITE_OK) failure_ = SQLITE_MISUSE;
}

// Both pointers are taken from the source, so its destructor does nothing and the handle is
// released once.
Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)),
      owned_(other.owned_),
      in_use_(std::exchange(other.in_use_, nullptr)),
      failure_(other.failure_),
      unreadable_(other.unreadable_) {}

Statement::~Statement() {
  if (statement_ == nullptr) return;
  if (owned_) {
    sqlite3_finalize(statement_);
    return;
  }
  // Reset also ends a read that stopped before its last row. The bindings are dropped because they
  // point at caller memory that may be gone by the next use; only then is the entry marked free.
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
  if (in_use_ != nullptr) *in_use_ = false;
}

void Statement::note(int result) {
  if (result != SQLITE_OK && failure_ == SQLITE_OK) failure_ = result;
}

void Statement::bind_one(int index, std::string_view value) {
  if (statement_ == nullptr) return;
  // A non-null pointer even for an empty text, which SQLite would bind as NULL.
  note(sqlite3_bind_text64(statement_, index, value.empty() ? "" : value.data(), value.size(), SQLITE_STATIC,
                           SQLITE_UTF8));
}

void Statement::bind_one(int index, std::int64_t value) {
  if (statement_ != nullptr) note(sqlite3_bind_int64(statement_, index, value));
}

void Statement::bind_one(int index, std::uint64_t value) {
  // 9223372036854775807 still binds; one more would turn negative in the cast, so it is noted as a
  // failure and the statement does not run.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    note(SQLITE_RANGE);
    return;
  }
  bind_one(index, static_cast<std::int64_t>(value));
}

void Statement::bind_one(int index, bool value) { bind_one(index, std::int64_t{value ? 1 : 0}); }

void Statement::bind_one(int index, std::nullopt_t) {
  if (statement_ != nullptr) note(sqlite3_bind_null(statement_, index));
}

void Statement::bind_one(int index, const std::optional<std::string>& value) {
  if (value)
    bind_one(index, std::string_view(*value));
  else
    bind_one(index, std::nullopt);
}

void Statement::bind_one(int index, const std::optional<std::uint64_t>& value) {
  if (value)
    bind_one(index, *value);
  else
    bind_one(index, std::nullopt);
}

void Statement::bind_one(int index, std::optional<std::string_view> value) {
  if (value)
    bind_one(index, *value);
  else
    bind_one(index, std::nullopt);
}

ChatResult<bool> Statement::step() {
  if (failure_ != SQLITE_OK) return std::unexpected(database_error(failure_));
  const int result = sqlite3_step(statement_);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) return false;
  failure_ = result;
  return std::unexpected(database_error(result, sqlite3_system_errno(sqlite3_db_handle(statement_))));
}

ChatResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

std::string Statement::text(int column) {
  // The type is asked first, because reading a number as text makes SQLite convert it and would
  // hide the mismatch.
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) {
    unreadable_ = true;
    return {};
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const std::string_view bytes(data == nullptr ? "" : data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
  if (!json::is_valid_utf8(bytes)) {
    unreadable_ = true;
    return {};
  }
  return std::string(bytes);
}

std::optional<std::string> Statement::optional_text(int column) {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::int64_t Statement::integer(int column) {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) {
    unreadable_ = true;
    return 0;
  }
  return sqlite3_column_int64(statement_, column);
}

std::uint64_t Statement::unsigned_integer(int column) {
  const std::int64_t value = integer(column);
  if (value < 0) {
    unreadable_ = true;
    return 0;
  }
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> Statement::optional_unsigned(int column) {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
  return unsigned_integer(column);
}

bool Statement::boolean(int column) { return integer(column) != 0; }

std::size_t Statement::text_bytes(int column) {
  return static_cast<std::size_t>(sqlite3_column_bytes(statement_, column));
}

ChatResult<void> Statement::row_status() const {
  if (unreadable_) return std::unexpected(database_error(SQLITE_MISMATCH));
  return {};
}

Statement StatementCache::get(sqlite3* db, std::string_view sql) {
  auto [it, inserted] = entries_.try_emplace(std::string(sql));
  Entry& entry = it->second;
  // Another user may be in the middle of the same SQL, and sharing its handle would disturb that
  // query. The second user gets a handle of its own, finalized at its end.
  if (entry.in_use) {
    sqlite3_stmt* fresh = nullptr;
    const int result = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &fresh, nullptr);
    return Statement(fresh, true, nullptr, result);
  }
  if (entry.statement == nullptr) {
    const int result = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                          &entry.statement, nullptr);
    if (result != SQLITE_OK) {
      sqlite3_finalize(entry.statement);
      entry.statement = nullptr;
      entries_.erase(it);
      return Statement(nullptr, true, nullptr, result);
    }
  }
  entry.in_use = true;
  // The flag's address stays valid while other SQL is added, since an unordered_map does not move
  // its elements when it rehashes.
  return Statement(entry.statement, false, &entry.in_use, SQLITE_OK);
}

// Every Statement taken from the cache must be gone by now, as its destructor would touch a
// finalized handle and an erased flag.
void StatementCache::clear() {
  for (auto& [sql, entry] : entries_) sqlite3_finalize(entry.statement);
  entries_.clear();
}

}  // namespace tavrin::chat
