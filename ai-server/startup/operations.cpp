/*
 * Keeps the registry of long-running operations in the shared state and writes it to
 * operations.json. A task gets its id from start_operation, reports through the progress functions
 * and closes with finish_operation; each of these holds the shared lock for its whole change, so a
 * reader under the same lock sees no half-made step. Progress is refused once the cancelled flag
 * is set, which tells the task to end. The file is written whole at the start, at a durable phase,
 * at the end and when the server stops; between those, progress lives in memory.
 */
#include "ai-server/startup/operations.hpp"

#include <cstdio>

#include "ai-core/json/record.hpp"
#include "ai-core/startup/interrupted_operations.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/startup/operation_phases.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace {

constexpr std::string_view operations_file = "operations.json";

ApiError unknown_operation() { return {"UNKNOWN_OPERATION", 400}; }
ApiError operation_cancelled() { return {"OPERATION_CANCELLED", 409}; }

// The pointer leads into the registry, so it may be used only while the caller holds the shared
// lock: a later start_operation can erase the entry. Only the cancelled flag is tested, not the
// status.
Result<Operation*> find_running_target(OperationRegistry& registry, std::string_view id) {
  const auto found = registry.find(std::string(id));
  if (found == registry.end()) return std::unexpected(unknown_operation());
  if (found->second.cancelled) return std::unexpected(operation_cancelled());
  return &found->second;
}

// A local static is built at its first use, so the setter does not depend on the order in which
// globals are initialised. An empty function means that nobody watches.
OperationPhaseWatcher& phase_watcher() {
  static OperationPhaseWatcher watcher;
  return watcher;
}

void report_operation_phase(std::string_view id, std::string_view phase) {
  if (const auto& watcher = phase_watcher()) watcher(id, phase);
}

}  // namespace

void watch_operation_phases(OperationPhaseWatcher watcher) { phase_watcher() = std::move(watcher); }

Result<void> save_operations_file(const std::filesystem::path& data_dir, const OperationRegistry& registry) {
  return save_state_file(data_dir, operations_file, registry);
}

Result<std::string> start_operation(AppState& state, std::string_view kind, std::string_view target,
                                    std::uint64_t total, std::optional<KeptInstallationPlan> plan) {
  std::lock_guard lock(state.shared->mutex);
  OperationRegistry& registry = state.shared->value.operations;
  for (const auto& [id, operation] : registry) {
    // One unfinished operation per kind and target. The same target under another kind is let
    // through, and so is a repeat once the earlier one has finished.
    if (operation.kind == kind && operation.target == target && !is_finished_operation_status(operation.status))
      return std::unexpected(ApiError{"OPERATION_IN_PROGRESS", 409});
  }
  const std::uint64_t now = state.clock();
  if (registry.size() >= operation_limit) {
    // Only finished operations are pruned: a running one must stay visible to
    // its task and to the operations API until it ends.
    std::erase_if(registry, [&](const auto& entry) {
      const auto& operation = entry.second;
      // A clock set back would make the unsigned subtraction wrap to a huge age, so such an entry
      // counts as new. Created at 1000, a finished operation is still kept at 87399 (age 86399)
      // and can go at 87400.
      const std::uint64_t age = now > operation.created_at ? now - operation.created_at : 0;
      return age > operation_max_age_seconds && is_finished_operation_status(operation.status);
    });
    // Pruning may have removed nothing, so the size is tested again before an entry is added.
    if (registry.size() >= operation_limit) return std::unexpected(ApiError{"OPERATION_LIMIT", 429});
  }
  Operation operation;
  operation.id = new_uuid_v4();
  operation.kind = kind;
  operation.target = target;
  operation.status = "running";
  operation.phase = "preparing";
  operation.total = total;
  operation.created_at = now;
  if (plan) {
    // The new plan goes after every plan still kept: with 3 and 5 in the registry, the sequence
    // ends at 6; with none it stays 1.
    plan->sequence = 1;
    for (const auto& [id, kept] : registry)
      if (kept.plan) plan->sequence = std::max(plan->sequence, kept.plan->sequence + 1);
  }
  operation.plan = std::move(plan);
  // Copied out first, because the move on the next line leaves the record's own id unspecified.
  const std::string id = operation.id;
  registry.emplace(id, std::move(operation));
  if (auto saved = save_operations_file(state.data_dir(), registry); !saved) {
    // No task will ever finish an operation whose start failed.
    registry.erase(id);
    return std::unexpected(saved.error());
  }
  report_operation_phase(id, "preparing");
  return id;
}

namespace {

Result<void> set_operation_progress(AppState& state, std::string_view id, std::string_view phase,
                                    std::uint64_t bytes_done, bool durable) {
  std::lock_guard lock(state.shared->mutex);
  // Looked up again at each report, so that a cancellation made between two reports stops the next
  // one before it changes anything.
  auto operation = find_running_target(state.shared->value.operations, id);
  if (!operation) return std::unexpected(operation.error());
  Operation& op = **operation;
  op.phase = phase;
  report_operation_phase(id, phase);
  // The count is relative to resume_offset, and the sum stops at the largest value instead of
  // wrapping. With an offset of 400, a total of 1000 and 700 bytes done, the sum is 1100 and the
  // operation shows 1000.
  const std::uint64_t sum =
      bytes_done > std::numeric_limits<std::uint64_t>::max() - op.resume_offset ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : op.resume_offset + bytes_done;
  op.bytes = std::min(op.total, sum);
  // The memory is changed before the write, so an error returned here does not take the new phase
  // back.
  if (durable) return save_operations_file(state.data_dir(), state.shared->value.operations);
  return {};
}

}  // namespace

Result<void> advance_operation_progress(AppState& state, std::string_view id, std::string_view phase,
                                        std::uint64_t bytes_done) {
  return set_operation_progress(state, id, phase, bytes_done, false);
}

Result<void> record_operation_progress(AppState& state, std::string_view id, std::string_view phase,
                                       std::uint64_t bytes_done) {
  return set_operation_progress(state, id, phase, bytes_done, true);
}

Result<void> restart_operation_progress(AppState& state, std::string_view id, std::uint64_t offset,
                                        std::uint64_t kept) {
  std::lock_guard lock(state.shared->mutex);
  auto operation = find_running_target(state.shared->value.operations, id);
  if (!operation) return std::unexpected(operation.error());
  Operation& op = **operation;
  // Later reports count from this offset and must include the kept bytes. With offset 600, 200
  // kept and a total of 1000, 800 shows at once, and a report of 250 then gives 850.
  op.resume_offset = offset;
  op.bytes = std::min(op.total, kept > std::numeric_limits<std::uint64_t>::max() - offset
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : offset + kept);
  op.phase = "preparing";
  op.retry.reset();
  report_operation_phase(id, op.phase);
  return {};
}

// An id that is no longer registered is ignored, and a cancelled operation still takes the note:
// this call has no way to stop the task.
void note_operation_retry(AppState& state, std::string_view id, std::optional<OperationRetry> retry) {
  std::lock_guard lock(state.shared->mutex);
  OperationRegistry& registry = state.shared->value.operations;
  if (const auto found = registry.find(std::string(id)); found != registry.end()) found->second.retry = std::move(retry);
}

void note_operation_output(AppState& state, std::string_view id, std::string output) {
  std::lock_guard lock(state.shared->mutex);
  OperationRegistry& registry = state.shared->value.operations;
  if (const auto found = registry.find(std::string(id)); found != registry.end())
    found->second.result = json::Object{{"engine_output", std::move(output)}};
}

void finish_operation(AppState& state, std::string_view id, std::expected<json::Value, ApiError> outcome) {
  std::lock_guard lock(state.shared->mutex);
  OperationRegistry& registry = state.shared->value.operations;
  if (const auto found = registry.find(std::string(id)); found != registry.end()) {
    Operation& op = found->second;
    // Ended, nothing is tried again nor resumed.
    op.retry.reset();
    op.plan.reset();
    // A cancelled calibration ends as cancelled even when its outcome is a value, which is then
    // dropped. For another kind, a value wins over the flag and the operation ends as completed.
    if (op.kind == "calibration" && op.cancelled) {
      op.status = "cancelled";
      op.error = "OPERATION_CANCELLED";
    } else if (outcome) {
      op.status = "completed";
      op.phase = "completed";
      op.bytes = op.total;
      op.result = std::move(*outcome);
    } else {
      op.status = op.cancelled ? "cancelled" : "failed";
      op.error = outcome.error().code;
    }
  }
  // There is no caller to hand the error to, so it goes to standard error. The record in memory
  // keeps its final status either way.
  if (!save_operations_file(state.data_dir(), registry)) {
    std::fputs("OPERATION_PERSIST_FAILED\n", stderr);
    std::fflush(stderr);
  }
}

void save_operations_at_stop(AppState& state) {
  std::lock_guard lock(state.shared->mutex);
  // A clean stop: the next start resumes every installation it cut short.
  for (auto& [id, operation] : state.shared->value.operations)
    if (operation.plan) operation.plan->resumed_with.reset();
  // Statuses are left as they stand: an operation still running is written as running, with the
  // bytes it has reached.
  if (!save_operations_file(state.data_dir(), state.shared->value.operations)) {
    std::fputs("OPERATION_PERSIST_FAILED\n", stderr);
    std::fflush(stderr);
  }
}

json::Value operation_view(const Operation& operation) {
  // A fresh value is built from the record, so erasing the plan here leaves the registry's own
  // copy in place.
  json::Value value = json::to_value(operation);
  value.as_object().erase("plan");
  return value;
}

}  // namespace tavrin::server
