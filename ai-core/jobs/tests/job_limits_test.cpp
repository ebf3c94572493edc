#include <gtest/gtest.h>

#include "ai-core/jobs/job_limits.hpp"
#include "ai-core/tests/test_helpers.hpp"

using namespace tavrin;

namespace {
namespace job_limits_test {

using tavrin::test_helpers::parse;

Job owned(std::string owner, JobStatus status) {
  Job job;
  job.metadata.id = owner + "-" + std::to_string(static_cast<int>(status));
  job.metadata.owner = std::move(owner);
  job.metadata.status = status;
  return job;
}

// A completed job of `owner` whose result of `bytes` nobody has had.
Job unread(std::string owner, std::uint64_t completed_at, std::uint64_t bytes) {
  Job job = owned(std::move(owner), JobStatus::completed);
  job.metadata.id += "-" + std::to_string(completed_at);
  job.metadata.completed_at = completed_at;
  job.result = parse("[]");
  job.result_bytes = bytes;
  return job;
}

std::string verdict(const Result<void>& checked) { return checked ? "admitted" : api_error_text(checked.error()); }

TEST(CountLimits, ActiveJobsInAllAndOfTheOwner) {
  Settings settings = default_settings();
  settings.max_queue = 3;
  settings.max_per_client = 2;
  JobTable table{owned("key:a", JobStatus::queued), owned("key:a", JobStatus::running),
                 owned("key:b", JobStatus::completed)};
  EXPECT_EQ(verdict(check_count_limits(table, "key:a", settings, 100)), "QUEUE_FULL (429)") << "the owner's two";
  EXPECT_EQ(verdict(check_count_limits(table, "key:b", settings, 100)), "admitted") << "a finished job counts for nobody";
  EXPECT_EQ(verdict(check_count_limits(table, "key:b", settings, 2)), "QUEUE_FULL (429)") << "active jobs at the table's cap";
  table.push_back(owned("key:c", JobStatus::loading));
  EXPECT_EQ(verdict(check_count_limits(table, "key:b", settings, 100)), "QUEUE_FULL (429)") << "three in all";
}

// With a budget of the base and 4 MiB, an owner's unread results hold 1 MiB
// at most, each with its record; of a table of 8 records, 2.
TEST(OwnerShare, UnreadResultsPastTheShareRefuseTheirOwnerUntilTheyExpire) {
  constexpr std::uint64_t budget = table_base_memory + 4 * test_helpers::mib;
  constexpr std::uint64_t now = 10'000;
  constexpr std::uint64_t retention = 600;
  const std::uint64_t third = test_helpers::mib / 3;
  struct Case {
    std::string name;
    JobTable table;
    std::string owner;
    std::size_t records;
    std::string verdict;
  };
  const auto delivered = [&](Job job) {
    job.delivered = true;
    return job;
  };
  const auto held = [&](Job job) {
    job.holders = 1;
    return job;
  };
  const std::vector<Case> cases{
      {"two thirds and their records are within the share", {unread("key:a", 9'500, third), unread("key:a", 9'600, third)},
       "key:a", 100, "admitted"},
      {"three thirds and their records pass it: the oldest result's expiry brings it back",
       {unread("key:a", 9'800, third), unread("key:a", 9'500, third), unread("key:a", 9'700, third)}, "key:a", 100,
       "QUEUE_FULL (429) retry after 100 s"},
      {"expiries count until enough have gone",
       {unread("key:a", 9'600, test_helpers::mib), unread("key:a", 9'500, third), unread("key:a", 9'700, 10)},
       "key:a", 100, "QUEUE_FULL (429) retry after 200 s"},
      {"another owner is admitted beside them",
       {unread("key:a", 9'500, third), unread("key:a", 9'600, third), unread("key:a", 9'700, third)}, "key:b", 100,
       "admitted"},
      {"delivered results, and those answered from now, are not left unread",
       {delivered(unread("key:a", 9'500, third)), held(unread("key:a", 9'600, third)), unread("key:a", 9'700, third)},
       "key:a", 100, "admitted"},
      {"three small results pass the share of the records", {unread("key:a", 9'500, 1), unread("key:a", 9'600, 1),
                                                            unread("key:a", 9'700, 1)},
       "key:a", 8, "QUEUE_FULL (429) retry after 100 s"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verdict(check_owner_share(c.table, c.owner, budget, c.records, now, retention)), c.verdict) << c.name;
  const JobTable large{unread("key:a", 9'500, 100 * test_helpers::mib)};
  EXPECT_EQ(verdict(check_owner_share(large, "key:a", table_base_memory, 100, now, retention)), "admitted")
      << "no room above the base: the memory's own rule refuses what cannot fit";
}

}  // namespace job_limits_test
}  // namespace
