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
  std::optional<std::string> error;
  std::uint64_t created_at = 0;
  bool cancelled = false;
  json::Value result;
  friend bool operator==(const Operation&, const Operation&) = default;
};

Operation operation(std::string id, std::string kind, std::string status) {
  return {id, kind, "components", status, "downloading", 40, 100, std::nullopt, 1700000000, false, json::Value{{"k", 1}}};
}

}  // namespace

TEST(InterruptedOperations, RestoreRule) {
  struct Case {
    std::string name;
    std::string kind;
    std::string status;
    bool failed;
  };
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
    const Operation after = restore_interrupted_operation(before);
    if (!c.failed) {
      EXPECT_EQ(after, before);
      continue;
    }
    Operation expected = before;
    expected.status = "failed";
    expected.error = "SERVER_RESTARTED";
    EXPECT_EQ(after, expected);  // phase, counters and result as read
  }
}

TEST(InterruptedOperations, ListKeepsIdentifiersAndOrder) {
  std::vector<std::pair<std::string, Operation>> list{
      {"c", operation("c", "install", "running")},
      {"a", operation("a", "update", "running")},
      {"b", operation("b", "storage", "completed")},
  };
  const auto marked = mark_interrupted_operations(list);
  ASSERT_EQ(marked.size(), 3u);
  EXPECT_EQ(marked[0].first, "c");
  EXPECT_EQ(marked[0].second.status, "failed");
  EXPECT_EQ(marked[0].second.error, "SERVER_RESTARTED");
  EXPECT_EQ(marked[1], list[1]);
  EXPECT_EQ(marked[2], list[2]);
  EXPECT_TRUE(mark_interrupted_operations(std::vector<std::pair<std::string, Operation>>{}).empty());
}
