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

// A download being tried again after a failure, while it is: the attempt
// that comes or runs, of how many, the code of the failure before it (with
// the HTTP status when an answer was that failure) and when the attempt
// starts (Unix seconds). Gone once the attempt brings bytes.
struct OperationRetry {
  std::uint32_t attempt = 0;
  std::uint32_t attempts = 0;
  std::string reason;
  std::optional<std::uint32_t> http_status;
  std::uint64_t next_attempt_at = 0;

  friend bool operator==(const OperationRetry&, const OperationRetry&) = default;
};
BOOST_DESCRIBE_STRUCT(OperationRetry, (), (attempt, attempts, reason, http_status, next_attempt_at))

// What an unfinished installation keeps in operations.json for the next
// start to go on with it: the offers in the plan's order (their JSON forms),
// its place among the installations started (they run one at a time, in
// that order), and the bytes its download files held when a start last
// resumed it, none since a clean stop. Never shown.
struct KeptInstallationPlan {
  json::Value offers;
  std::uint64_t sequence = 0;
  std::optional<std::uint64_t> resumed_with;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::array<std::string_view, 1> defaulted_members{"sequence"};
  friend bool operator==(const KeptInstallationPlan&, const KeptInstallationPlan&) = default;
};
BOOST_DESCRIBE_STRUCT(KeptInstallationPlan, (), (offers, sequence, resumed_with))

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
  std::optional<OperationRetry> retry;
  // When a start of the server resumed the installation by itself.
  std::optional<std::uint64_t> resumed_at;
  std::optional<KeptInstallationPlan> plan;
  // Byte count from which the current attempt started; memory only.
  std::uint64_t resume_offset = 0;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::array<std::string_view, 4> defaulted_members{"cancelled", "retry", "resumed_at", "plan"};
  static constexpr std::array<std::string_view, 1> omitted_when_absent{"plan"};
};
BOOST_DESCRIBE_STRUCT(Operation, (),
                      (id, kind, target, status, phase, bytes, total, error, created_at, cancelled, result, retry,
                       resumed_at, plan))

using OperationRegistry = std::map<std::string, Operation>;

inline constexpr std::size_t operation_limit = 1000;
inline constexpr std::uint64_t operation_max_age_seconds = 86'399;

// operations.json, written whole.
Result<void> save_operations_file(const std::filesystem::path& data_dir, const OperationRegistry& registry);

// `plan`: an installation's, kept until it ends, placed after those kept.
Result<std::string> start_operation(AppState& state, std::string_view kind, std::string_view target,
                                    std::uint64_t total, std::optional<KeptInstallationPlan> plan = std::nullopt);
Result<void> advance_operation_progress(AppState& state, std::string_view id, std::string_view phase,
                                        std::uint64_t bytes_done);
// The same, then operations.json written: for a phase that a start after a
// crash must find (progress is otherwise kept in memory only).
Result<void> record_operation_progress(AppState& state, std::string_view id, std::string_view phase,
                                       std::uint64_t bytes_done);
// A new step of the operation from `offset`, showing at once the `kept` bytes
// it already holds: one change, so that what is shown never goes back.
Result<void> restart_operation_progress(AppState& state, std::string_view id, std::uint64_t offset,
                                        std::uint64_t kept = 0);
// A download that failed and is tried again; none: it goes on.
void note_operation_retry(AppState& state, std::string_view id, std::optional<OperationRetry> retry);
// What a step that failed printed, kept as the operation's result for the one
// who follows it ({"engine_output": ...}); the failure itself is finish_operation's.
void note_operation_output(AppState& state, std::string_view id, std::string output);
// The outcome is a result value or the error that ended the work.
void finish_operation(AppState& state, std::string_view id, std::expected<json::Value, ApiError> outcome);

// At the end of a run: the operations as far as they got (a download's bytes are kept in memory
// only as they come), so that the next start shows what an interrupted one had, and with each
// installation's plan marked as stopped cleanly.
void save_operations_at_stop(AppState& state);

// An operation's record as the operations API shows it: without the kept plan.
json::Value operation_view(const Operation& operation);

}  // namespace tavrin::server
