#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai-core/jobs/scheduler.hpp"

using namespace tavrin;

namespace {

Job queued(std::string id, std::string owner, std::string priority, std::uint64_t created_at = 1000) {
  Job job;
  job.metadata.id = std::move(id);
  job.metadata.owner = std::move(owner);
  job.metadata.priority = std::move(priority);
  job.metadata.created_at = created_at;
  return job;
}

// Picks until nothing is queued, each pick leaving the queued state.
std::vector<std::string> pick_all(JobTable table, SchedulerState state, std::uint64_t now) {
  std::vector<std::string> order;
  while (auto index = pick_next_job(state, table, now)) {
    order.push_back(table[*index].metadata.id);
    table[*index].metadata.status = JobStatus::loading;
  }
  return order;
}

struct PickCase {
  std::string name;
  JobTable table;
  std::uint32_t streak;
  std::uint64_t now;
  std::string picked;
  std::uint32_t streak_after;
};

TEST(PickNextJob, ClassRules) {
  const std::vector<PickCase> cases{
      {"interactive first", {queued("b1", "A", "background"), queued("i1", "A", "interactive")}, 0, 1010, "i1", 1},
      {"after four interactive picks a background job", {queued("i1", "A", "interactive"), queued("b1", "A", "background")},
       4, 1010, "b1", 0},
      {"three picks are not yet four", {queued("i1", "A", "interactive"), queued("b1", "A", "background")}, 3, 1010, "i1",
       4},
      {"the oldest job's class once it waited 30 s", {queued("i1", "A", "interactive", 1010), queued("b1", "B", "background", 1000)},
       0, 1030, "b1", 0},
      {"29 s is not yet long", {queued("i1", "A", "interactive", 1010), queued("b1", "B", "background", 1000)}, 0, 1029,
       "i1", 1},
      {"only background jobs", {queued("b1", "A", "background"), queued("b2", "B", "background")}, 7, 1010, "b1", 0},
      {"a streak without background work stays interactive", {queued("i1", "A", "interactive")}, 9, 1010, "i1", 10},
  };
  for (const auto& c : cases) {
    SchedulerState state;
    state.interactive_streak = c.streak;
    auto index = pick_next_job(state, c.table, c.now);
    ASSERT_TRUE(index) << c.name;
    EXPECT_EQ(c.table[*index].metadata.id, c.picked) << c.name;
    EXPECT_EQ(state.interactive_streak, c.streak_after) << c.name;
  }
}

TEST(PickNextJob, OwnersTakeTurnsAndKeepTheirOrder) {
  JobTable table{queued("A1", "A", "interactive"), queued("A2", "A", "interactive"), queued("A3", "A", "interactive"),
                 queued("B1", "B", "interactive")};
  EXPECT_EQ(pick_all(table, {}, 1010), (std::vector<std::string>{"A1", "B1", "A2", "A3"}));
}

TEST(PickNextJob, RotationForgetsOwnersWithoutWorkAndWelcomesNewOnes) {
  SchedulerState state;
  state.owner_rotation = {"gone", "B", "A"};
  JobTable table{queued("A1", "A", "interactive"), queued("C1", "C", "interactive"), queued("B1", "B", "interactive")};
  auto index = pick_next_job(state, table, 1010);
  ASSERT_TRUE(index);
  EXPECT_EQ(table[*index].metadata.id, "B1");
  EXPECT_EQ(state.owner_rotation, (std::deque<std::string>{"A", "C", "B"}));
}

TEST(PickNextJob, NothingQueuedChangesNothing) {
  SchedulerState state;
  state.owner_rotation = {"A"};
  state.interactive_streak = 2;
  JobTable table{queued("A1", "A", "interactive")};
  table[0].metadata.status = JobStatus::running;
  EXPECT_FALSE(pick_next_job(state, table, 1010));
  EXPECT_EQ(state.owner_rotation, std::deque<std::string>{"A"});
  EXPECT_EQ(state.interactive_streak, 2u);
}

}  // namespace
