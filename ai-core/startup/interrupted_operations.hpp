#pragma once
// Operations that a stop of the server left unfinished are failed at the
// next start; updates are left to the update task, which settles them.
#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

// What the rule takes of an operation record.
template <class Op>
concept InterruptibleOperation = requires(Op op) {
  { op.kind } -> std::convertible_to<std::string_view>;
  { op.status } -> std::convertible_to<std::string_view>;
  op.status = std::string();
  op.error = std::string();
};

// "failed", "completed" or "cancelled", compared exactly.
bool is_finished_operation_status(std::string_view status);

template <InterruptibleOperation Op>
Op restore_interrupted_operation(Op operation) {
  if (std::string_view(operation.kind) == "update" || is_finished_operation_status(operation.status)) return operation;
  operation.status = std::string("failed");
  operation.error = std::string("SERVER_RESTARTED");
  return operation;
}

// The identifiers and the order are kept.
template <InterruptibleOperation Op>
std::vector<std::pair<std::string, Op>> mark_interrupted_operations(std::vector<std::pair<std::string, Op>> operations) {
  for (auto& [id, operation] : operations) operation = restore_interrupted_operation(std::move(operation));
  return operations;
}

}  // namespace tavrin
