/*
 * Keeps the journal as one JSON array under a single key of the history store, and finds the
 * client for a journal entry or a management request. A load refuses text that is too large,
 * unreadable or has too many entries, and does not shorten it. A save writes the whole list, so a
 * change to one entry needs the others loaded too.
 */
#include "ai-chat/management/operation_journal.hpp"

#include "ai-chat/store/stored_settings.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin::chat {

json::Value operation_to_json_value(const Operation& operation) { return json::to_value(operation); }

std::string write_operation_journal(const OperationJournal& journal) { return json::to_compact(journal); }

ChatResult<OperationJournal> load_operation_journal(HistoryStore& store) {
  auto stored = get_meta(store, operations_meta_key);
  if (!stored) return std::unexpected(stored.error());
  // A store without the key reads as an empty journal. The size is tested before parsing, to bound
  // that work, and the entry count after it.
  const std::string text = stored->value_or("[]");
  if (text.size() > max_journal_bytes) return chat_failure("INVALID_OPERATION_JOURNAL");
  auto journal = json::read_json<OperationJournal>(text);
  if (!journal) return std::unexpected(invalid_data_error(journal.error()));
  if (journal->size() > max_journal_entries) return chat_failure("INVALID_OPERATION_JOURNAL");
  return std::move(*journal);
}

ChatResult<void> save_operation_journal(HistoryStore& store, const OperationJournal& journal) {
  return set_meta(store, operations_meta_key, write_operation_journal(journal));
}

// A status this code does not know counts as open, so its entry is not taken for finished.
bool operation_status_is_open(std::string_view status) {
  return status != "failed" && status != "rejected" && status != "completed" && status != "cancelled";
}

// The url must match as well as the id, so an entry is not followed on another server through a
// connection that has the same id.
ChatResult<ServerClientHandle> connection_for_operation(Backend& backend, const Operation& operation) {
  if (auto current = backend.current_client();
      current && current->connection.id == operation.connection_id && current->connection.url == operation.origin)
    return current;
  std::lock_guard lock(backend.operation_clients_mutex);
  if (auto found = backend.operation_clients.find(operation.reference); found != backend.operation_clients.end())
    return found->second;
  return chat_failure("OPERATION_CONNECTION_REQUIRED");
}

// A ticket given as text decides alone: if it is unknown the request fails and does not fall back
// to the current connection.
ChatResult<ServerClientHandle> connection_for_management(Backend& backend, const json::Object& request) {
  if (const json::Value* ticket = request.if_contains("ticket"); ticket && ticket->is_string()) {
    std::lock_guard lock(backend.tickets_mutex);
    const auto found = backend.tickets.find(std::string_view(ticket->as_string()));
    if (found == backend.tickets.end()) return chat_failure("CONNECTION_TEST_EXPIRED");
    return found->second.client;
  }
  auto current = current_connection(backend);
  if (!current) return current;
  // The request must name its connection, so one made before a switch is not run on the new
  // server.
  const json::Value* id = request.if_contains("connection_id");
  if (!id || !id->is_string() || id->as_string() != (*current)->connection.id)
    return chat_failure("CHAT_CONNECTION_CHANGED");
  return current;
}

}  // namespace tavrin::chat
