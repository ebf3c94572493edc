#pragma once
// The chat program's few settings in the store's key/value table, and the
// connection rows: the current connection and the preferences change together.
#include <optional>
#include <string>
#include <string_view>

#include "ai-chat/application/chat_records.hpp"
#include "ai-chat/store/history_store.hpp"

namespace tavrin::chat {

ChatResult<std::optional<std::string>> get_meta(HistoryStore& store, std::string_view key);
ChatResult<void> set_meta(HistoryStore& store, std::string_view key, std::string_view value);
// The defaults when none are stored; stored ones are not validated again.
ChatResult<Preferences> load_preferences(HistoryStore& store);
ChatResult<void> save_preferences(HistoryStore& store, const Preferences& preferences);
// The save of the settings dialog: with a connection, its row, the current
// connection and the preferences in one transaction; without, the preferences.
ChatResult<void> save_connection_record(HistoryStore& store, const Preferences& preferences,
                                        const std::optional<ConnectionInfo>& connection);
ChatResult<std::optional<ConnectionInfo>> load_current_connection(HistoryStore& store);

}  // namespace tavrin::chat
