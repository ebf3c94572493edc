#pragma once
// The pending-update record `updates/pending.json`: the server's own note
// that an update it asked the updater for is under way, and the helpers that
// copy the updater transaction onto the update operation and end it.
#include <boost/describe/class.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-updater/contract/transaction.hpp"

namespace tavrin::server {

struct AppState;

// Every member required, each once; other keys skipped; also the array of
// the four values in this order.
struct Pending {
  std::string operation;
  std::string transaction;
  bool maintenance = false;
  std::uint64_t drain_started = 0;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::string_view record_name = "Pending";
  bool operator==(const Pending&) const = default;
};
BOOST_DESCRIBE_STRUCT(Pending, (), (operation, transaction, maintenance, drain_started))

inline constexpr std::string_view pending_update_file = "updates/pending.json";

// The record from the file's bytes: none for `null`; nothing but whitespace
// after the value. A failure is STORAGE_CORRUPT.
Result<std::optional<Pending>> parse_pending_update(std::string_view bytes);
// No file or `null`: none. Unreadable: the storage error; malformed:
// STORAGE_CORRUPT. Read afresh by every reader.
Result<std::optional<Pending>> read_pending_update(const std::filesystem::path& data_dir);
// Two-space indentation, one member a line, no final line feed.
std::string write_pending_update_json(const Pending& record);
// The record, or exactly `null` without one, written atomically.
Result<void> save_pending_update(const std::filesystem::path& data_dir, const std::optional<Pending>& record);

// {transaction, version, previous_version, outcome, cause}.
json::Value update_result_value(const updater::Transaction& transaction);

// The transaction's phase, bytes, total and result onto the update
// operation, then operations.json saved; UNKNOWN_OPERATION when it is gone.
Result<void> record_update_transaction(AppState& state, const Pending& record,
                                       const updater::Transaction& transaction);

// Ends the update operation with the outcome, writes `null`, clears the
// maintenance and update-pending flags and wakes the job worker. When `null`
// cannot be written, that error, and both flags stay.
Result<void> finish_update(AppState& state, const Pending& record, std::expected<json::Value, ApiError> outcome);

// After the server itself had the transaction cancelled: only a reply that
// shows the record's transaction "cancelled" finishes the update, failed with
// `code`; anything else is UPDATER_PROTOCOL_INVALID and changes nothing.
Result<void> finish_confirmed_cancel(AppState& state, const Pending& record,
                                     const std::optional<updater::Transaction>& transaction, std::string_view code);

}  // namespace tavrin::server
