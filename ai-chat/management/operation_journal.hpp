#pragma once
// The journal of the server operations this program started (installations,
// calibrations), kept in the history store so that they can be followed after
// a restart, and the two ways a management request finds its connection.
#include <boost/describe/class.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-chat/application/backend.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {

inline constexpr std::string_view operations_meta_key = "server_operations";
inline constexpr std::size_t max_journal_bytes = 524'288;
inline constexpr std::size_t max_journal_entries = 128;

// One journal entry; not the server's own operation record.
struct Operation {
  std::string reference;
  std::string connection_id;
  std::string origin;
  std::string kind;
  std::string target;
  std::optional<std::string> operation_id;
  std::string status;
  std::uint64_t created_at = 0;
  std::optional<std::string> error;
  json::Value parameters;

  // Members of a newer program are dropped at the next save.
  static constexpr bool skip_unknown_members = true;
  static constexpr std::array<std::string_view, 1> required_members{"parameters"};
  static constexpr std::string_view record_name = "Operation";
};
BOOST_DESCRIBE_STRUCT(Operation, (),
                      (reference, connection_id, origin, kind, target, operation_id, status, created_at, error,
                       parameters))

using OperationJournal = std::vector<Operation>;

json::Value operation_to_json_value(const Operation& operation);
// The compact array text the store keeps.
std::string write_operation_journal(const OperationJournal& journal);

ChatResult<OperationJournal> load_operation_journal(HistoryStore& store);
ChatResult<void> save_operation_journal(HistoryStore& store, const OperationJournal& journal);

// Open unless exactly one of "failed", "rejected", "completed", "cancelled".
bool operation_status_is_open(std::string_view status);

// The current connection when it is the entry's (same id and origin), else
// the client the entry was started or resumed with; OPERATION_CONNECTION_REQUIRED.
ChatResult<ServerClientHandle> connection_for_operation(Backend& backend, const Operation& operation);
// A "ticket"'s tested connection, else the current one, whose id must be the
// request's "connection_id".
ChatResult<ServerClientHandle> connection_for_management(Backend& backend, const json::Object& request);

}  // namespace tavrin::chat
