/*
 * Keeps the pending-update record on disk and carries the updater's transaction over to the
 * server's operation. The update task records each transaction it polls and then ends the update
 * with finish_update; for cancels the server asked for itself, finish_confirmed_cancel does both.
 * The functions that take the state lock the shared mutex themselves, so a caller must not hold
 * it.
 */
#include "ai-server/updates/updates.hpp"

#include <mutex>

#include "ai-core/json/record.hpp"
#include "ai-server/startup/corrupt_state_file.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace {

constexpr std::string_view operations_file = "operations.json";

}  // namespace

Result<std::optional<Pending>> parse_pending_update(std::string_view bytes) {
  json::ReadOptions options;
  options.refuse_duplicate_keys = true;
  auto record = json::read_json<std::optional<Pending>>(bytes, options);
  if (!record) return std::unexpected(storage_corrupt_error());
  return std::move(*record);
}

Result<std::optional<Pending>> read_pending_update(const std::filesystem::path& data_dir) {
  auto bytes = read_state_bytes(data_dir, pending_update_file);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Pending>{};
  return noting_corrupt_file(parse_pending_update(**bytes), data_dir / pending_update_file);
}

std::string write_pending_update_json(const Pending& record) { return json::to_pretty(record); }

Result<void> save_pending_update(const std::filesystem::path& data_dir, const std::optional<Pending>& record) {
  if (!record) return save_null_state_file(data_dir, pending_update_file);
  return write_state_bytes(data_dir, pending_update_file, write_pending_update_json(*record));
}

json::Value update_result_value(const updater::Transaction& transaction) {
  json::Object result;
  result["transaction"] = transaction.id;
  result["version"] = transaction.version;
  result["previous_version"] = transaction.previous_version;
  result["outcome"] = transaction.phase;
  // The key is present even without an error, as null, so the result has the same five keys in
  // every phase.
  result["cause"] = transaction.error ? json::Value(*transaction.error) : json::Value(nullptr);
  return result;
}

Result<void> record_update_transaction(AppState& state, const Pending& record,
                                       const updater::Transaction& transaction) {
  std::lock_guard lock(state.shared->mutex);
  auto& registry = state.shared->value.operations;
  const auto found = registry.find(record.operation);
  // follow_update lets this one code pass and still settles the update; any other error ends its
  // run.
  if (found == registry.end()) return std::unexpected(ApiError{"UNKNOWN_OPERATION", 400});
  Operation& operation = found->second;
  operation.phase = transaction.phase;
  operation.bytes = transaction.bytes;
  operation.total = transaction.total;
  operation.result = update_result_value(transaction);
  return save_state_file(state.data_dir(), operations_file, registry);
}

Result<void> finish_update(AppState& state, const Pending& record, std::expected<json::Value, ApiError> outcome) {
  // Only this code sets the cancelled flag. UPDATE_SERVER_BUSY and UPDATE_DRAIN_TIMEOUT do not,
  // though the transaction was cancelled there too.
  if (!outcome && outcome.error().code == "OPERATION_CANCELLED") {
    std::lock_guard lock(state.shared->mutex);
    const auto found = state.shared->value.operations.find(record.operation);
    if (found != state.shared->value.operations.end()) found->second.cancelled = true;
  }
  finish_operation(state, record.operation, std::move(outcome));
  // The record must be gone before the flags are cleared; otherwise a later run would take up the
  // same update while the server is already out of maintenance. After a failed write that run
  // comes back here and tries again.
  if (auto saved = save_pending_update(state.data_dir(), std::nullopt); !saved) return saved;
  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.updating = false;
  }
  state.update_pending->store(false);
  // Raised last, so the woken worker finds both flags already cleared.
  state.job_wake->raise();
  return {};
}

Result<void> finish_confirmed_cancel(AppState& state, const Pending& record,
                                     const std::optional<updater::Transaction>& transaction, std::string_view code) {
  if (!transaction || transaction->id != record.transaction || transaction->phase != "cancelled")
    return std::unexpected(ApiError{"UPDATER_PROTOCOL_INVALID", 503});
  if (auto recorded = record_update_transaction(state, record, *transaction); !recorded) return recorded;
  return finish_update(state, record, std::unexpected(ApiError{std::string(code), 409}));
}

}  // namespace tavrin::server
