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

// With a budget of the base and 4 MiB: the room that what owners leave
// unread shares, each result with its record.
TEST(OwnerShare, AnOwnerOverItsEqualPartIsRefusedUntilEnoughOfItsResultsExpire) {
  constexpr std::uint64_t budget = table_base_memory + 4 * test_helpers::mib;
  constexpr std::uint64_t now = 10'000;
  constexpr std::uint64_t retention = 600;
  const std::uint64_t mib = test_helpers::mib;
  const std::uint64_t quarter = mib - job_record_memory;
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
  const auto dropped = [&](Job job) {
    drop_unread_result(job);
    return job;
  };
  const std::vector<Case> cases{
      {"alone, an owner may leave the room unread", {unread("key:a", 9'500, mib), unread("key:a", 9'600, 2 * mib)},
       "key:a", 100, "admitted"},
      {"past the whole room: the oldest result's expiry brings it back",
       {unread("key:a", 9'800, mib), unread("key:a", 9'500, 2 * mib), unread("key:a", 9'700, mib)}, "key:a", 100,
       "QUEUE_FULL (429) retry after 100 s"},
      {"four owners at a quarter each: a fifth is admitted",
       {unread("key:a", 9'500, quarter), unread("key:b", 9'500, quarter), unread("key:c", 9'500, quarter),
        unread("key:d", 9'500, quarter)},
       "key:e", 100, "admitted"},
      {"one of four at its quarter is within its part",
       {unread("key:a", 9'500, quarter), unread("key:b", 9'500, quarter), unread("key:c", 9'500, quarter),
        unread("key:d", 9'500, quarter)},
       "key:a", 100, "admitted"},
      {"once a fifth holds, each of the four is over its part",
       {unread("key:a", 9'500, quarter), unread("key:b", 9'500, quarter), unread("key:c", 9'500, quarter),
        unread("key:d", 9'500, quarter), unread("key:e", 9'500, 1)},
       "key:a", 100, "QUEUE_FULL (429) retry after 100 s"},
      {"a result dropped unread counts against its owner until its retention",
       {dropped(unread("key:a", 9'500, 3 * mib)), unread("key:b", 9'600, 1)}, "key:a", 100,
       "QUEUE_FULL (429) retry after 100 s"},
      {"delivered results are room anybody may take",
       {delivered(unread("key:a", 9'500, 3 * mib)), unread("key:b", 9'700, 1)}, "key:a", 100, "admitted"},
      {"over its part by a result answered from now alone: the memory's own rule tells",
       {held(unread("key:a", 9'600, 3 * mib)), unread("key:b", 9'700, 1)}, "key:a", 100, "admitted"},
      {"over it by that and what it left unread: refused until enough of that expires",
       {held(unread("key:a", 9'600, mib + mib / 2)), unread("key:a", 9'500, mib), unread("key:b", 9'700, 1)}, "key:a", 100,
       "QUEUE_FULL (429) retry after 100 s"},
      {"records cannot be taken back: alone, half of them",
       {unread("key:a", 9'500, 1), unread("key:a", 9'600, 1), unread("key:a", 9'700, 1), unread("key:a", 9'800, 1)},
       "key:a", 8, "QUEUE_FULL (429) retry after 85900 s"},
      {"and a newcomer finds its part of them", {unread("key:a", 9'500, 1), unread("key:a", 9'600, 1),
                                                 unread("key:a", 9'700, 1), unread("key:a", 9'800, 1)},
       "key:b", 8, "admitted"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(verdict(check_owner_share(c.table, c.owner, budget, c.records, now, retention)), c.verdict) << c.name;
  const JobTable large{unread("key:a", 9'500, 100 * test_helpers::mib)};
  EXPECT_EQ(verdict(check_owner_share(large, "key:a", table_base_memory, 100, now, retention)), "admitted")
      << "no room above the base: the memory's own rule refuses what cannot fit";
}

}  // namespace job_limits_test
}  // namespace
