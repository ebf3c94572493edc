/*
 * Keeps preferences as compact JSON under one key of the meta table, and names the current
 * connection by storing its id under another. Saving checks the preferences before the store is
 * touched, while loading falls back to defaults or to no connection when nothing is stored. Each
 * database operation takes the store lock itself, so none of them may be called by a thread that
 * already holds it.
 */
#include "ai-chat/store/stored_settings.hpp"

#include "ai-core/json/record.hpp"

namespace tavrin::chat {

namespace {

constexpr std::string_view upsert_meta =
    "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

}  // namespace

ChatResult<std::optional<std::string>> get_meta(HistoryStore& store, std::string_view key) {
  StoreLock lock = store.lock();
  // Declared after the lock, so it is reset and returned to the cache before the lock is released.
  Statement statement = lock.prepare("SELECT value FROM meta WHERE key=?");
  auto row = statement.bind(key).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  std::string value = statement.text(0);
  if (auto readable = statement.row_status(); !readable) return std::unexpected(readable.error());
  return value;
}

ChatResult<void> set_meta(HistoryStore& store, std::string_view key, std::string_view value) {
  StoreLock lock = store.lock();
  return lock.prepare(upsert_meta).bind(key, value).run();
}

ChatResult<Preferences> load_preferences(HistoryStore& store) {
  auto stored = get_meta(store, "preferences");
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return Preferences{};
  return read_preferences(**stored);
}

ChatResult<void> save_preferences(HistoryStore& store, const Preferences& preferences) {
  if (auto valid = validate_preferences(preferences); !valid) return valid;
  return set_meta(store, "preferences", json::to_compact(preferences));
}

ChatResult<void> save_connection_record(HistoryStore& store, const Preferences& preferences,
                                        const std::optional<ConnectionInfo>& connection) {
  if (auto valid = validate_preferences(preferences); !valid) return valid;
  // The statement binds this text without copying it, so it needs a name that outlives the
  // transaction body below.
  const std::string preferences_text = json::to_compact(preferences);
  StoreLock lock = store.lock();
  return in_transaction(lock, [&]() -> ChatResult<void> {
    // Without a connection neither its row nor the stored current id changes. An error returned
    // from this body rolls back what was written before it. The meta rows are written here
    // directly because set_meta would lock the same mutex again.
    if (connection) {
      auto row = lock.prepare(
                         "INSERT INTO connections(id,url,has_key,remembered) VALUES(?,?,?,?) ON CONFLICT(id) DO "
                         "UPDATE SET url=excluded.url,has_key=excluded.has_key,remembered=excluded.remembered")
                     .bind(connection->id, connection->url, connection->has_key, connection->remembered)
                     .run();
      if (!row) return row;
      auto current = lock.prepare(
                             "INSERT INTO meta(key,value) VALUES('connection',?) ON CONFLICT(key) DO UPDATE SET "
                             "value=excluded.value")
                         .bind(connection->id)
                         .run();
      if (!current) return current;
    }
    return lock.prepare(
                   "INSERT INTO meta(key,value) VALUES('preferences',?) ON CONFLICT(key) DO UPDATE SET "
                   "value=excluded.value")
        .bind(preferences_text)
        .run();
  });
}

ChatResult<std::optional<ConnectionInfo>> load_current_connection(HistoryStore& store) {
  StoreLock lock = store.lock();
  // With no current id stored the subquery yields NULL, which equals no id, so the result is empty
  // rather than an error. An id without a connection row ends the same way.
  Statement statement = lock.prepare(
      "SELECT id,url,has_key,remembered FROM connections WHERE id=(SELECT value FROM meta WHERE key='connection')");
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  ConnectionInfo info{statement.text(0), statement.text(1), statement.boolean(2), statement.boolean(3)};
  if (auto readable = statement.row_status(); !readable) return std::unexpected(readable.error());
  return info;
}

}  // namespace tavrin::chat
