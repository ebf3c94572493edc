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

// Unread records cannot be taken back before their retention: an owner
// alone holds half of them, and each leaves the next owner its part; a
// group's members hold no more than the group would as one caller. The
// Retry-After is when enough of the owner's records leave the table.
TEST(RecordShare, UnreadRecordsAreARoomThatCannotTakeBack) {
  constexpr std::uint64_t now = 10'000;
  const auto records_of = [](const std::vector<std::string>& owners) {
    JobTable table;
    std::uint64_t completed = 9'500;
    for (const std::string& owner : owners) {
      Job job = unread(owner, completed, 1);
      job.metadata.id += "-" + std::to_string(table.size());
      table.push_back(std::move(job));
      completed += 100;
    }
    return table;
  };
  const std::vector<std::string> four_of_a(4, "key:a");
  std::vector<std::string> forged;
  for (int i = 0; i < 4; ++i) forged.push_back("account:33 via 10.0.0." + std::to_string(i));
  const struct {
    std::string name;
    std::vector<std::string> holders;
    std::string owner;
    std::string verdict;
  } cases[] = {
      {"alone, half of them", four_of_a, "key:a", "QUEUE_FULL (429) retry after 85900 s"},
      {"a newcomer finds its part", four_of_a, "key:b", "admitted"},
      {"a group's members, as one caller, hold half, until one of theirs leaves", forged, "account:33 via 10.0.0.9",
       "QUEUE_FULL (429) retry after 85900 s"},
      {"and its own calls are one of its members", forged, "account:33", "QUEUE_FULL (429) retry after 85900 s"},
      {"beside it, another caller is admitted", forged, "key:b", "admitted"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict(check_record_share(records_of(c.holders), c.owner, 8, now)), c.verdict) << c.name;
}

}  // namespace job_limits_test
}  // namespace
