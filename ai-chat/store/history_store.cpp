/*
 * Opens the chat history in a data folder for a single process and keeps its attachment files in
 * step with the database rows. open_history_store prepares the folder, takes the instance lock,
 * opens SQLite, checks the schema version, builds the tables and clears leftovers, in that order.
 * Afterwards the database is reached through StoreLock, which holds the store's mutex for as long
 * as it lives and offers statements, batches and the set of attachments being added.
 */
#include "ai-chat/store/history_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/last_error.hpp"

namespace fs = std::filesystem;

namespace tavrin::chat {

namespace {

// Runs on every open, so each step must be repeatable. IF NOT EXISTS leaves existing tables as
// they are; a changed column here would not reach an old database. The UPDATE ends answers that an
// earlier run left unfinished, which would otherwise keep their chats busy for good. References go
// with their chat or message, while an attachment row cannot be deleted as long as a reference
// points to it.
constexpr const char* schema_batch =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS connections(id TEXT PRIMARY KEY,url TEXT NOT NULL,has_key INTEGER NOT NULL,"
    "remembered INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS chats(id TEXT PRIMARY KEY,title TEXT NOT NULL,manual_title INTEGER NOT NULL DEFAULT "
    "0,model TEXT NOT NULL,connection_id TEXT NOT NULL REFERENCES connections(id),pinned INTEGER NOT NULL DEFAULT "
    "0,updated_at INTEGER NOT NULL,draft TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS messages(id TEXT PRIMARY KEY,chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE "
    "CASCADE,role TEXT NOT NULL,text TEXT NOT NULL,model TEXT NOT NULL,status TEXT NOT NULL,error TEXT,input_tokens "
    "INTEGER,created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_chat ON messages(chat_id,created_at);"
    "CREATE TABLE IF NOT EXISTS attachments(id TEXT PRIMARY KEY,name TEXT NOT NULL,bytes INTEGER NOT NULL,mime TEXT "
    "NOT NULL,kind TEXT NOT NULL,sha256 TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS attachment_refs(chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,file_id "
    "TEXT NOT NULL REFERENCES attachments(id),message_id TEXT REFERENCES messages(id) ON DELETE CASCADE,PRIMARY "
    "KEY(chat_id,file_id));"
    "UPDATE messages SET status='interrupted',error='APP_CLOSED' WHERE status IN ('counting','waiting','responding');"
    "PRAGMA user_version=1;"
    "COMMIT;";

// Must equal the user_version that schema_batch writes; a database with a higher one is refused.
constexpr std::int64_t schema_version = 1;

using platform::last_error;

bool is_link(const struct stat& info) { return S_ISLNK(info.st_mode); }

// Refuses a path that is itself a link; a missing path passes when allowed.
ChatResult<void> refuse_link(const fs::path& path, bool missing_allowed) {
  struct stat info {};
  // lstat reports on the link itself, where stat would describe its target and let the link pass.
  if (::lstat(path.c_str(), &info) != 0) {
    if (missing_allowed && errno == ENOENT) return {};
    return std::unexpected(storage_error(last_error()));
  }
  if (is_link(info)) return chat_failure("UNSAFE_STORAGE_PATH");
  return {};
}

// False for every failure of stat, so a link whose target is missing counts as absent too.
bool exists_following_links(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// An existing folder is left with the permissions it has. Otherwise only the missing parents are
// made here, and the folder itself is left to restrict_path_acl.
ChatResult<void> ensure_data_directory(const fs::path& folder) {
  if (exists_following_links(folder)) return {};
  const fs::path parent = folder.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return std::unexpected(storage_error(error));
  }
  if (auto made = platform::restrict_path_acl(folder); !made) return std::unexpected(storage_error(made.error()));
  return {};
}

bool is_read_only_error(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// The store writes beside its database (lock, log, attachments): a folder it
// may not write to is named as such before anything else fails on it.
ChatResult<void> check_writable(const fs::path& folder) {
  // Creating files in a folder takes both write and search permission. AT_EACCESS tests the
  // effective user, the one that later writes are judged by, instead of the real one.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  if (is_read_only_error(errno)) return chat_failure("LOCAL_STORAGE_READ_ONLY");
  return std::unexpected(storage_error(last_error()));
}

// Only a lock that another process holds is a running instance.
ChatError instance_lock_error(std::error_code error) {
  // Error numbers mean something only within their category, so one from another category becomes
  // 0 and falls through to the general storage error.
  const int number = error.category() == std::generic_category() ? error.value() : 0;
  if (number == EWOULDBLOCK) return new_chat_error("CHAT_ALREADY_RUNNING");
  if (is_read_only_error(number)) return new_chat_error("LOCAL_STORAGE_READ_ONLY");
  if (number == ENOSPC || number == EDQUOT) return new_chat_error("LOCAL_DISK_FULL");
  return storage_error(error);
}

ChatResult<void> ensure_attachments_folder(const fs::path& folder) {
  if (!exists_following_links(folder)) {
    if (auto made = platform::restrict_path_acl(folder); !made) return std::unexpected(storage_error(made.error()));
  }
  // Checked even when the folder was there before: a link to a real folder passes the test above
  // and is stopped here.
  return refuse_link(folder, false);
}

// SQLite reports 0 for a database that never had a version set, so a new file passes the check
// against schema_version.
ChatResult<std::int64_t> query_user_version(StoreLock& lock) {
  Statement statement = lock.prepare("PRAGMA user_version");
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return chat_failure("LOCAL_DATABASE_UNAVAILABLE");
  const std::int64_t version = statement.integer(0);
  if (auto readable = statement.row_status(); !readable) return std::unexpected(readable.error());
  return version;
}

// plain_file is false for folders and links, since the entry is examined without following it. A
// name that is not valid UTF-8 has been altered by the conversion and may no longer name the file.
struct FolderEntry {
  std::string name;
  bool plain_file = false;
};

ChatResult<std::vector<FolderEntry>> list_folder(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(storage_error(last_error()));
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      // Saved before closedir, which may overwrite errno.
      const std::error_code error = last_error();
      ::closedir(dir);
      return std::unexpected(storage_error(error));
    }
    entries.push_back({utf8_lossy(name), S_ISREG(info.st_mode)});
  }
  // Still 0 when the loop ran to the end of the folder, which gives an empty error code and lets
  // the entries through.
  const std::error_code error = last_error();
  ::closedir(dir);
  if (error) return std::unexpected(storage_error(error));
  return entries;
}

ChatResult<void> remove_file(const fs::path& file) {
  // A file that is already gone counts as removed, so a cleanup that stopped halfway can be
  // repeated.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(storage_error(last_error()));
  return {};
}

ChatResult<std::vector<std::string>> unreferenced_attachment_ids(StoreLock& lock) {
  Statement statement = lock.prepare(
      "SELECT id FROM attachments WHERE NOT EXISTS(SELECT 1 FROM attachment_refs r WHERE r.file_id=attachments.id)");
  std::vector<std::string> ids;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ids.push_back(statement.text(0));
    if (auto readable = statement.row_status(); !readable) return std::unexpected(readable.error());
  }
  return ids;
}

// The file goes before its row. If the work stops in between, the row is still there to be found
// by the next cleanup, which accepts the missing file.
ChatResult<void> drop_unreferenced_rows(StoreLock& lock, const fs::path& folder) {
  auto ids = unreferenced_attachment_ids(lock);
  if (!ids) return std::unexpected(ids.error());
  for (const std::string& id : *ids) {
    // The id becomes part of a path, so it must have the exact form of an id; one with a slash
    // could point outside the folder.
    if (auto valid = validate_local_id(id); !valid) return valid;
    if (exists_following_links(folder / id)) {
      if (auto removed = remove_file(folder / id); !removed) return removed;
    }
    if (auto deleted = lock.prepare("DELETE FROM attachments WHERE id=?").bind(id).run(); !deleted) return deleted;
  }
  return {};
}

ChatResult<bool> attachment_row_exists(StoreLock& lock, const std::string& id) {
  Statement statement = lock.prepare("SELECT EXISTS(SELECT 1 FROM attachments WHERE id=?)");
  auto row = statement.bind(id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return chat_failure("LOCAL_DATABASE_UNAVAILABLE");
  const bool exists = statement.boolean(0);
  if (auto readable = statement.row_status(); !readable) return std::unexpected(readable.error());
  return exists;
}

// Files without a row: left by an add that ended between writing and
// recording. Only plain files named by an id go, and never one being added.
ChatResult<void> drop_stray_files(StoreLock& lock, const fs::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return std::unexpected(entries.error());
  for (const FolderEntry& entry : *entries) {
    if (!entry.plain_file || !validate_local_id(entry.name)) continue;
    // A file being added has no row yet and looks just like a stray one; removing it would leave
    // the coming row without its file.
    if (lock.in_flight().contains(entry.name)) continue;
    auto exists = attachment_row_exists(lock, entry.name);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) continue;
    if (auto removed = remove_file(folder / entry.name); !removed) return removed;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- the lock

StoreLock::StoreLock(HistoryStore& store) : store_(store), hold_(store.mutex_) {}

// Statements come from the store's cache and run on its one connection, so they are to be used
// while this lock is held.
Statement StoreLock::prepare(std::string_view sql) { return store_.cache_.get(store_.db_, sql); }

// Runs a batch of several statements and stops at the first that fails. If the batch had begun a
// transaction, it may still be open then, and the caller has to call abandon.
ChatResult<void> StoreLock::execute(const char* sql) {
  const int result = sqlite3_exec(store_.db_, sql, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) return std::unexpected(database_error(result, sqlite3_system_errno(store_.db_)));
  return {};
}

void StoreLock::abandon() {
  // Autocommit is off only inside a transaction. The test is needed because SQLite rolls back by
  // itself on some errors, after which a ROLLBACK would fail.
  if (sqlite3_get_autocommit(store_.db_) == 0) sqlite3_exec(store_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t StoreLock::last_insert_rowid() const { return sqlite3_last_insert_rowid(store_.db_); }

// Counts the rows of the last INSERT, UPDATE or DELETE itself, without those removed by a cascade.
std::int64_t StoreLock::changes() const { return sqlite3_changes64(store_.db_); }

// The set is shared by the whole store and the reference outlives the lock, so it must not be used
// after the lock is released.
std::set<std::string, std::less<>>& StoreLock::in_flight() { return store_.in_flight_; }

// ---------------------------------------------------------------- the store

HistoryStore::HistoryStore(fs::path data_directory, platform::InstanceLock instance_lock)
    : instance_lock_(std::move(instance_lock)), data_directory_(std::move(data_directory)) {}

// The cached statements are cleared before the connection they belong to is closed. db_ is still
// null if opening stopped before SQLite. The instance lock is a member and goes only after this
// body, so it outlasts the close.
HistoryStore::~HistoryStore() {
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

ChatResult<std::unique_ptr<HistoryStore>> open_history_store(const fs::path& data_directory) {
  if (auto made = ensure_data_directory(data_directory); !made) return std::unexpected(made.error());
  if (auto safe = refuse_link(data_directory, false); !safe) return std::unexpected(safe.error());
  std::error_code error;
  // Resolves links in the parent folders. SQLITE_OPEN_NOFOLLOW below refuses a path with a link
  // anywhere in it, and two spellings of one folder have to meet at the same instance lock.
  const fs::path canonical = fs::canonical(data_directory, error);
  if (error) return std::unexpected(storage_error(error));

  if (auto writable = check_writable(canonical); !writable) return std::unexpected(writable.error());
  // Taken before the database is touched: the schema batch marks unfinished answers as
  // interrupted, which would be wrong while another process is still writing them.
  auto instance_lock = platform::lock_instance(canonical);
  if (!instance_lock) return std::unexpected(instance_lock_error(instance_lock.error()));
  // From here on every early return destroys the store, which closes the database and lets the
  // instance lock go.
  std::unique_ptr<HistoryStore> store(new HistoryStore(canonical, std::move(*instance_lock)));

  if (auto made = ensure_attachments_folder(store->attachments_folder()); !made) return std::unexpected(made.error());
  const fs::path database = canonical / "history.sqlite3";
  // A dangling link counts too: SQLite would create its target.
  if (auto safe = refuse_link(database, true); !safe) return std::unexpected(safe.error());
  // SQLite expects its file name in UTF-8, while a path on this platform may hold any bytes.
  if (!json::is_valid_utf8(database.native())) return chat_failure("LOCAL_DATABASE_UNAVAILABLE");

  // NOMUTEX turns off SQLite's own locking of the connection, so the store's mutex alone keeps
  // threads apart. The canonical path starts with a slash, so the URI flag does not change how it
  // is read.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW;
  // SQLite usually hands out a handle even when opening fails; it lands in db_ and the destructor
  // closes it.
  if (const int opened = sqlite3_open_v2(database.c_str(), &store->db_, flags, nullptr); opened != SQLITE_OK)
    return std::unexpected(database_error(opened));
  // Waits up to 5000 milliseconds for a lock held by another connection before reporting the
  // database as busy.
  if (const int set = sqlite3_busy_timeout(store->db_, 5000); set != SQLITE_OK)
    return std::unexpected(database_error(set));

  {
    StoreLock lock = store->lock();
    if (auto on = lock.execute("PRAGMA foreign_keys=ON;"); !on) return std::unexpected(on.error());
    // The version before anything that writes the file: a newer schema's
    // database stays byte for byte as it was.
    auto version = query_user_version(lock);
    if (!version) return std::unexpected(version.error());
    if (*version > schema_version) return chat_failure("HISTORY_VERSION_TOO_NEW");
    // With WAL, FULL syncs the log at each commit, so a committed turn survives a power loss. The
    // journal mode cannot change within a transaction either.
    if (auto set = lock.execute("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;"); !set)
      return std::unexpected(set.error());
    if (auto built = lock.execute(schema_batch); !built) {
      lock.abandon();
      return std::unexpected(built.error());
    }
  }
  // Runs after the block has released the lock. Nothing is being added yet, so every file left
  // behind by an earlier run can go.
  if (auto cleaned = remove_unreferenced_attachments(*store); !cleaned) return std::unexpected(cleaned.error());
  return store;
}

ChatResult<void> checkpoint_history(HistoryStore& store) {
  StoreLock lock = store.lock();
  Statement statement = lock.prepare("PRAGMA wal_checkpoint(FULL)");
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return chat_failure("LOCAL_DATABASE_UNAVAILABLE");
  const std::int64_t busy = statement.integer(0);
  if (auto readable = statement.row_status(); !readable) return std::unexpected(readable.error());
  if (busy != 0) return chat_failure("HISTORY_BUSY");
  return {};
}

ChatResult<void> remove_unreferenced_attachments(HistoryStore& store) {
  StoreLock lock = store.lock();
  const fs::path folder = store.attachments_folder();
  // A rollback restores rows but not deleted files. A row that comes back without its file is
  // still unreferenced, so the next run drops it.
  return in_transaction(lock, [&]() -> ChatResult<void> {
    if (auto dropped = drop_unreferenced_rows(lock, folder); !dropped) return dropped;
    return drop_stray_files(lock, folder);
  });
}

ChatResult<void> validate_local_id(std::string_view text) {
  bool valid = text.size() == 36;
  for (std::size_t i = 0; valid && i < text.size(); ++i) {
    const char c = text[i];
    // Hyphens at positions 8, 13, 18 and 23 split the text into groups of 8, 4, 4, 4 and 12. Only
    // lowercase hex digits pass, so an id has one spelling and its file one name.
    valid = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  if (!valid) return chat_failure("INVALID_LOCAL_ID");
  return {};
}

std::string new_local_id() { return new_uuid_v4(); }

std::int64_t now_unix_millis() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives 0, which keeps the stored times valid where they are read back
  // as unsigned.
  return millis < 0 ? 0 : static_cast<std::int64_t>(millis);
}

}  // namespace tavrin::chat
