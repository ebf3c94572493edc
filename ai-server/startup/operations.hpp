#pragma once
// Long-running work tracked as operations: the record, its file form and the
// registry operations that tasks call.
#include <boost/describe/class.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

struct AppState;

struct Operation {
  std::string id;
  std::string kind;
  std::string target;
  std::string status;
  std::string phase;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
  std::uint64_t created_at = 0;
  bool cancelled = false;
  json::Value result;
  // Byte count from which the current attempt started; memory only.
  std::uint64_t resume_offset = 0;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::array<std::string_view, 1> defaulted_members{"cancelled"};
};
BOOST_DESCRIBE_STRUCT(Operation, (), (id, kind, target, status, phase, bytes, total, error, created_at, cancelled, result))

using OperationRegistry = std::map<std::string, Operation>;

inline constexpr std::size_t operation_limit = 1000;
inline constexpr std::uint64_t operation_max_age_seconds = 86'399;

// operations.json, written whole.
Result<void> save_operations_file(const std::filesystem::path& data_dir, const OperationRegistry& registry);

Result<std::string> start_operation(AppState& state, std::string_view kind, std::string_view target,
                                    std::uint64_t total);
Result<void> advance_operation_progress(AppState& state, std::string_view id, std::string_view phase,
                                        std::uint64_t bytes_done);
// The same, then operations.json written: for a phase that a start after a
// crash must find (progress is otherwise kept in memory only).
Result<void> record_operation_progress(AppState& state, std::string_view id, std::string_view phase,
                                       std::uint64_t bytes_done);
Result<void> restart_operation_progress(AppState& state, std::string_view id, std::uint64_t offset);
// What a step that failed printed, kept as the operation's result for the one
// who follows it ({"engine_output": ...}); the failure itself is finish_operation's.
void note_operation_output(AppState& state, std::string_view id, std::string output);
// The outcome is a result value or the error that ended the work.
void finish_operation(AppState& state, std::string_view id, std::expected<json::Value, ApiError> outcome);

// At the end of a run: the operations as far as they got (a download's bytes are kept in memory
// only as they come), so that the next start shows what an interrupted one had.
void save_operations_at_stop(AppState& state);

}  // namespace tavrin::server
