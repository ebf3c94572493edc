#pragma once
// Operations that a stop of the server left unfinished are failed at the
// next start; updates are left to the update task, which settles them. A
// storage operation whose work the start-up recovery of component storage
// carried to its end reads what that recovery did. An installation whose
// plan was kept goes on after the start, from the bytes its download files
// hold, unless it was cancelled.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai-core/json/json.hpp"

namespace tavrin {

// What the rule takes of an operation record.
template <class Op>
concept InterruptibleOperation = requires(Op op) {
  { op.kind } -> std::convertible_to<std::string_view>;
  { op.target } -> std::convertible_to<std::string_view>;
  { op.status } -> std::convertible_to<std::string_view>;
  { op.phase } -> std::convertible_to<std::string_view>;
  op.status = std::string();
  op.phase = std::string();
  op.error = std::string();
  op.bytes = op.total;
  op.result = json::Value();
  { op.cancelled } -> std::convertible_to<bool>;
  // The kept plan of an installation, and the note of a download tried again.
  { static_cast<bool>(op.plan) };
  op.plan.reset();
  op.retry.reset();
};

// "failed", "completed" or "cancelled", compared exactly.
bool is_finished_operation_status(std::string_view status);

// The answer of the start-up recovery of component storage: its result
// document, {"recovered": true} with "committed" when it settled the journal
// of a cut move (true: it finished the move, false: it undid it); nothing
// when it failed or did not run.
using StorageRecovery = std::optional<json::Value>;

namespace detail {

template <InterruptibleOperation Op>
void complete_operation(Op& operation, json::Value result) {
  operation.status = std::string("completed");
  operation.phase = std::string("completed");
  operation.bytes = operation.total;
  operation.result = std::move(result);
}

// True when the storage operation is done by what the recovery did. A
// recovery request is: the start-up ran one. A move is when it was cut in
// "switching", the step that commits it (so the settled journal is its
// own), and the recovery finished it; undone, it fails with the recovery's
// result beside its error.
template <InterruptibleOperation Op>
bool settled_by_storage_recovery(Op& operation, const json::Value& recovery) {
  if (std::string_view(operation.target) == "recovery") {
    complete_operation(operation, recovery);
    return true;
  }
  const json::Object* document = recovery.if_object();
  const json::Value* committed = document != nullptr ? document->if_contains("committed") : nullptr;
  if (std::string_view(operation.target) != "components" || std::string_view(operation.phase) != "switching" ||
      committed == nullptr || !committed->is_bool())
    return false;
  if (!committed->get_bool()) {
    operation.result = recovery;
    return false;
  }
  json::Object moved;
  moved["changed"] = true;
  moved["moved"] = true;
  moved["cleanup_pending"] = false;
  moved["recovered"] = true;
  complete_operation(operation, json::Value(std::move(moved)));
  return true;
}

}  // namespace detail

// An unfinished installation with its plan stays running, for the start to
// resume it once the server serves; a cancelled one ends cancelled. A note of
// a retry belonged to the run that ended.
template <InterruptibleOperation Op>
Op restore_interrupted_operation(Op operation, const StorageRecovery& storage_recovery = std::nullopt) {
  if (std::string_view(operation.kind) == "update" || is_finished_operation_status(operation.status)) return operation;
  operation.retry.reset();
  if (std::string_view(operation.kind) == "install") {
    if (operation.cancelled) {
      operation.status = std::string("cancelled");
      operation.error = std::string("OPERATION_CANCELLED");
      operation.plan.reset();
      return operation;
    }
    if (operation.plan) return operation;
  }
  if (storage_recovery && std::string_view(operation.kind) == "storage" &&
      detail::settled_by_storage_recovery(operation, *storage_recovery))
    return operation;
  operation.status = std::string("failed");
  operation.error = std::string("SERVER_RESTARTED");
  return operation;
}

// Whether a start goes on with an interrupted installation: always after a
// clean stop (`resumed_with` cleared) or a first end without one; after a
// start that resumed it and then ended without a clean stop, only when its
// download files came to hold more (`kept_bytes`, installed components
// counted whole) than at that resumption. Else the installation itself may
// be what ends the server, and it waits for a person.
bool resumes_installation(std::optional<std::uint64_t> resumed_with, std::uint64_t kept_bytes);

}  // namespace tavrin
