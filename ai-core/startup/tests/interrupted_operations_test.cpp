/*
 * Checks how an operation record is settled after a stop of the server, and when an interrupted
 * installation may be resumed. Each test walks a table of cases; the first three build a record
 * with the helper, change the fields that matter, pass it through the restore function and compare
 * the outcome with the record before. The restore function takes its record by value, so the copy
 * made before the call stays untouched for that comparison. The last test calls the resumption
 * rule directly with byte counts.
 */
#include <gtest/gtest.h>

#include <optional>

#include "ai-core/startup/interrupted_operations.hpp"
#include "ai-core/json/json.hpp"

using namespace tavrin;

namespace {

// The members of an operation record.
struct Operation {
  std::string id;
  std::string kind;
  std::string target;
  std::string status;
  std::string phase;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  // Empty until an operation fails or is cancelled; completing one does not set it.
  std::optional<std::string> error;
  std::uint64_t created_at = 0;
  bool cancelled = false;
  json::Value result;
  std::optional<int> retry;
  std::optional<std::string> plan;
  // Comparing every member lets a test show that a record came back wholly unchanged, including
  // fields it does not name.
  friend bool operator==(const Operation&, const Operation&) = default;
};

// Bytes, total and result get distinct values (40, 100 and {"k": 1}), so a rule that wrongly
// completes the record or replaces its result shows up. No plan is set, so a running installation
// made here fails unless the test adds one.
Operation operation(std::string id, std::string kind, std::string status) {
  return {id, kind, "components", status, "downloading", 40, 100, std::nullopt, 1700000000, false, json::Value{{"k", 1}},
          std::nullopt, std::nullopt};
}

}  // namespace

TEST(InterruptedOperations, RestoreRule) {
  struct Case {
    std::string name;
    std::string kind;
    std::string status;
    bool failed;
  };
  // Kinds and statuses are matched exactly. "Completed" is therefore not a finished status, and
  // "Update" is not spared as "update" is; both records fail. So does a status the rule does not
  // know, such as "paused".
  const std::vector<Case> cases{
      {"running_install", "install", "running", true},
      {"running_storage", "storage", "running", true},
      {"running_calibration", "calibration", "running", true},
      {"running_update", "update", "running", false},
      {"completed_install", "install", "completed", false},
      {"failed_install", "install", "failed", false},
      {"cancelled_tls", "tls", "cancelled", false},
      {"status_by_case", "install", "Completed", true},
      {"kind_by_case", "Update", "running", true},
      {"unknown_status", "install", "paused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Operation before = operation("o", c.kind, c.status);
    // No recovery answer is passed, so the running storage operation has nothing to settle it and
    // fails like the others.
    const Operation after = restore_interrupted_operation(before);
    if (!c.failed) {
      EXPECT_EQ(after, before);
      continue;
    }
    // The expectation starts from the record as read and changes two fields, so the comparison
    // also catches a write to another one.
    Operation expected = before;
    expected.status = "failed";
    expected.error = "SERVER_RESTARTED";
    EXPECT_EQ(after, expected);  // phase, counters and result as read
  }
}

// A storage operation cut by a stop, after the start's recovery of component
// storage answered (or failed: nothing).
TEST(InterruptedOperations, StorageOperationsReadWhatTheStartsRecoveryDid) {
  const json::Value finished = json::Value{{"recovered", true}, {"committed", true}};
  const json::Value undone = json::Value{{"recovered", true}, {"committed", false}};
  const json::Value nothing = json::Value{{"recovered", true}};
  const json::Value moved = json::Value{{"changed", true}, {"moved", true}, {"cleanup_pending", false}, {"recovered", true}};
  struct Case {
    std::string name;
    std::string target;
    std::string phase;
    StorageRecovery recovery;
    std::string status;  // "failed" means SERVER_RESTARTED
    // A null here stands for the record's own {"k": 1}, not for a null result.
    json::Value result;  // as read when null
  };
  // A move completes only when its target is "components", its phase "switching" and "committed"
  // is true. With false it fails but takes the recovery's document as its result; in another
  // phase, or without "committed", the result stays as read. A recovery request is decided by its
  // target before these tests, so it completes even with the document that says a move was undone.
  const std::vector<Case> cases{
      {"move_finished", "components", "switching", finished, "completed", moved},
      {"move_undone", "components", "switching", undone, "failed", undone},
      {"move_before_its_commit", "components", "copying", undone, "failed", nullptr},
      // Cut before "switching", the settled journal may be an earlier move's.
      {"earlier_move_finished", "components", "preparing", finished, "failed", nullptr},
      {"change_without_journal", "components", "switching", nothing, "failed", nullptr},
      {"recovery_failed", "components", "switching", std::nullopt, "failed", nullptr},
      {"recovery_request", "recovery", "preparing", undone, "completed", undone},
      {"recovery_request_nothing_left", "recovery", "preparing", nothing, "completed", nothing},
      {"recovery_request_failed", "recovery", "preparing", std::nullopt, "failed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Operation before = operation("o", "storage", "running");
    before.target = c.target;
    before.phase = c.phase;
    const Operation after = restore_interrupted_operation(before, c.recovery);
    EXPECT_EQ(after.status, c.status);
    // The result is checked for failures too, since an undone move is the one failing case that
    // replaces it.
    EXPECT_EQ(after.result, c.result.is_null() ? before.result : c.result);
    if (c.status == "completed") {
      EXPECT_EQ(after.phase, "completed");
      // Completion raises the count from 40 to the total of 100.
      EXPECT_EQ(after.bytes, after.total);
      EXPECT_EQ(after.error, std::nullopt);
    } else {
      EXPECT_EQ(after.phase, c.phase);
      EXPECT_EQ(after.error, "SERVER_RESTARTED");
    }
  }
  // Only storage operations read the recovery.
  EXPECT_EQ(restore_interrupted_operation(operation("o", "install", "running"), finished).status, "failed");
}

// An installation with its plan kept goes on after the start, unless it was
// cancelled; without one (kept by an older server) it fails as before. Its
// note of a retry belonged to the run that ended.
TEST(InterruptedOperations, InstallationsWithAKeptPlanStayRunningUnlessCancelled) {
  struct Case {
    std::string name;
    std::string status;
    bool cancelled;
    bool plan;
    std::string after;  // the status
    std::optional<std::string> error;
    bool plan_after;
  };
  // Cancellation is tested before the plan, so a cancelled installation ends cancelled and loses
  // its plan instead of staying running. The finished record returns before either test and keeps
  // its own error.
  const std::vector<Case> cases{
      {"running_with_plan", "running", false, true, "running", std::nullopt, true},
      {"running_without_plan", "running", false, false, "failed", "SERVER_RESTARTED", false},
      {"cancelled_with_plan", "running", true, true, "cancelled", "OPERATION_CANCELLED", false},
      {"cancelled_without_plan", "running", true, false, "cancelled", "OPERATION_CANCELLED", false},
      {"failed_keeps_its_end", "failed", false, false, "failed", "DOWNLOAD_FAILED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Operation before = operation("o", "install", c.status);
    before.cancelled = c.cancelled;
    if (c.plan) before.plan = "offers";
    if (c.status == "failed") before.error = "DOWNLOAD_FAILED";
    // Set in every case, so that the check below can tell a cleared note from one that was never
    // there.
    before.retry = 2;
    const Operation after = restore_interrupted_operation(before);
    EXPECT_EQ(after.status, c.after);
    EXPECT_EQ(after.error, c.error);
    EXPECT_EQ(after.plan.has_value(), c.plan_after);
    EXPECT_EQ(after.retry.has_value(), c.status == "failed");  // a finished record is kept as it was
    // None of these ways out completes the operation, so count and phase stay where the download
    // stood, also for the failed and cancelled ones.
    EXPECT_EQ(after.bytes, 40u);
    EXPECT_EQ(after.phase, "downloading");
  }
}

// Resumed by a start and then ended without a clean stop: only progress since lets it go on.
TEST(InterruptedOperations, ResumptionAfterAnEndWithoutACleanStop) {
  struct Case {
    std::optional<std::uint64_t> resumed_with;
    std::uint64_t kept;
    bool resumes;
  };
  // No value and zero differ: with none the installation goes on even with 0 bytes kept, while
  // resumed with 0 it needs at least one byte. Holding fewer bytes than before, 100 after 500, is
  // not progress either.
  for (const auto& c : std::vector<Case>{{std::nullopt, 0, true},
                                         {std::nullopt, 500, true},
                                         {500, 500, false},
                                         {500, 501, true},
                                         {500, 100, false},
                                         {0, 0, false}}) {
    SCOPED_TRACE(c.kept);
    EXPECT_EQ(resumes_installation(c.resumed_with, c.kept), c.resumes);
  }
}
