#pragma once
// The open history store: the data directory, its one SQLite connection
// behind the store lock, and the held single-instance lock. Every database
// access holds the store lock; the store starts no threads of its own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ai-chat/application/chat_error.hpp"
#include "ai-chat/store/statement.hpp"
#include "ai-platform/data_paths.hpp"

struct sqlite3;

namespace tavrin::chat {

class HistoryStore;

// The store lock held: statements run only through it.
class StoreLock {
 public:
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // A prepared statement from the store's cache (SQL text is its key).
  Statement prepare(std::string_view sql);
  // Runs statements without parameters or rows ("BEGIN DEFERRED", a batch).
  ChatResult<void> execute(const char* sql);
  // Rolls back an open transaction; its own failure is ignored.
  void abandon();
  std::int64_t last_insert_rowid() const;
  // Rows changed by the latest statement.
  std::int64_t changes() const;

  // Attachment ids whose file is written but not yet recorded.
  std::set<std::string, std::less<>>& in_flight();
  HistoryStore& store() { return store_; }

 private:
  friend class HistoryStore;
  explicit StoreLock(HistoryStore& store);
  HistoryStore& store_;
  std::unique_lock<std::mutex> hold_;
};

class HistoryStore {
 public:
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  const std::filesystem::path& data_directory() const { return data_directory_; }
  std::filesystem::path attachments_folder() const { return data_directory_ / "attachments"; }

  StoreLock lock() { return StoreLock(*this); }

 private:
  friend class StoreLock;
  friend ChatResult<std::unique_ptr<HistoryStore>> open_history_store(const std::filesystem::path& data_directory);
  HistoryStore(std::filesystem::path data_directory, platform::InstanceLock instance_lock);

  platform::InstanceLock instance_lock_;  // released last
  std::filesystem::path data_directory_;
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  StatementCache cache_;
  std::set<std::string, std::less<>> in_flight_;
};

ChatResult<std::unique_ptr<HistoryStore>> open_history_store(const std::filesystem::path& data_directory);

// A full checkpoint: HISTORY_BUSY when another connection kept it from ending.
ChatResult<void> checkpoint_history(HistoryStore& store);

// Drops attachment rows nothing refers to and their files, then plain files
// in the attachments folder that are named by an id without a row. Anything
// else there (folders, links, names that are no id, files being added) stays.
ChatResult<void> remove_unreferenced_attachments(HistoryStore& store);

// INVALID_LOCAL_ID unless `text` is a UUID in the 36-character lower-case
// hyphenated form (any version).
ChatResult<void> validate_local_id(std::string_view text);
std::string new_local_id();
// Milliseconds since 1970 from the wall clock; 0 before 1970.
std::int64_t now_unix_millis();

// Runs `body` between "BEGIN DEFERRED" and "COMMIT"; any failure rolls back.
template <class F>
auto in_transaction(StoreLock& lock, F&& body) -> decltype(body()) {
  if (auto begun = lock.execute("BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
  auto result = body();
  if (!result) {
    lock.abandon();
    return result;
  }
  if (auto committed = lock.execute("COMMIT"); !committed) {
    lock.abandon();
    return std::unexpected(committed.error());
  }
  return result;
}

}  // namespace tavrin::chat
