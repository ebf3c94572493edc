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

// The active jobs keep a place for each of the next owners up to 16; an
// owner holds max_per_client at most, a network's addresses together; the
// table's cap holds beside. Retry-After is what the last jobs took to run.
TEST(CountLimits, ActiveJobsKeepAPlaceForTheNextOwners) {
  using Holdings = std::vector<std::pair<std::string, int>>;
  const auto table_of = [](const Holdings& holdings) {
    JobTable table;
    for (const auto& [owner, jobs] : holdings)
      for (int i = 0; i < jobs; ++i) {
        Job job = owned(owner, i % 2 ? JobStatus::queued : JobStatus::running);
        job.metadata.id += "-" + std::to_string(table.size());
        table.push_back(std::move(job));
      }
    return table;
  };
  Holdings keys_and_twelve{{"key:a", 16}, {"key:b", 16}, {"key:c", 16}, {"key:d", 4}};
  for (int i = 0; i < 12; ++i) keys_and_twelve.emplace_back("key:n" + std::to_string(i), 1);
  const struct {
    std::string name;
    Holdings holdings;
    std::string owner;
    std::size_t record_limit;
    std::string verdict;
  } cases[] = {
      {"an owner's sixteen", {{"key:a", 16}}, "key:a", 20'000, "QUEUE_FULL (429) retry after 5 s"},
      {"the fourth holds its part", {{"key:a", 16}, {"key:b", 16}, {"key:c", 16}, {"key:d", 4}}, "key:d", 20'000,
       "QUEUE_FULL (429) retry after 5 s"},
      {"and each next owner takes one", {{"key:a", 16}, {"key:b", 16}, {"key:c", 16}, {"key:d", 4}}, "account:0",
       20'000, "admitted"},
      {"sixteen owners hold all 64", keys_and_twelve, "key:e", 20'000, "QUEUE_FULL (429) retry after 5 s"},
      {"a network's addresses share its sixteen",
       {{"2001:db8::/64 via 2001:db8::1", 8}, {"2001:db8::/64 via 2001:db8::2", 5}, {"2001:db8::/64", 3}},
       "2001:db8::/64 via 2001:db8::3", 20'000, "QUEUE_FULL (429) retry after 5 s"},
      {"another network beside it", {{"2001:db8::/64 via 2001:db8::1", 16}}, "2001:db8:0:1::/64 via 2001:db8:0:1::1",
       20'000, "admitted"},
      {"active jobs at the table's cap", {{"key:a", 2}}, "key:b", 2, "QUEUE_FULL (429) retry after 5 s"},
      {"a finished job counts for nobody", {{"key:a", 0}}, "key:a", 2, "admitted"},
  };
  const Settings settings = default_settings();
  for (const auto& c : cases)
    EXPECT_EQ(verdict(check_count_limits(table_of(c.holdings), c.owner, settings, c.record_limit)), c.verdict) << c.name;

  JobTable ran = table_of({{"key:a", 16}});
  for (const std::uint64_t took : {10, 30, 600}) {
    Job job = owned("key:z", JobStatus::completed);
    job.metadata.id += std::to_string(took);
    job.metadata.started_at = 1'000;
    job.metadata.completed_at = 1'000 + took;
    ran.push_back(std::move(job));
  }
  EXPECT_EQ(verdict(check_count_limits(ran, "key:a", settings, 20'000)), "QUEUE_FULL (429) retry after 60 s")
      << "the mean of the last runs, at most a minute";
  ran.erase(ran.size() - 1);
  EXPECT_EQ(job_turn_seconds(ran), 20u);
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
  const std::vector<std::string> ten_of_a(10, "key:a");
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
      // Left while the room was larger (a queue of fewer places).
      {"over a room that shrank, the holder waits for its own to leave", ten_of_a, "key:a",
       "QUEUE_FULL (429) retry after 85900 s"},
      {"while a newcomer finds its part above them", ten_of_a, "key:b", "admitted"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdict(check_record_share(records_of(c.holders), c.owner, 8, now)), c.verdict) << c.name;
}

}  // namespace job_limits_test
}  // namespace
