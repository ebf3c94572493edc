#include <gtest/gtest.h>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/jobs/job_table.hpp"

using namespace tavrin;

namespace {

Metadata record(std::string id, JobStatus status = JobStatus::queued) {
  Metadata metadata;
  metadata.id = std::move(id);
  metadata.owner = "key:a";
  metadata.status = status;
  return metadata;
}

std::string put(const Metadata& metadata) {
  std::string line;
  append_job_entry(line, metadata);
  return line;
}

std::string removed(std::string_view id) {
  std::string line;
  append_removal_entry(line, id);
  return line;
}

std::vector<std::string> ids(const std::vector<Metadata>& records) {
  std::vector<std::string> out;
  for (const Metadata& metadata : records) out.push_back(metadata.id + ":" + json::write_compact(job_status_value(metadata.status)));
  return out;
}

TEST(JobJournal, LinesReplaceAppendAndRemoveInOrder) {
  EXPECT_EQ(put(record("a")).back(), '\n');
  EXPECT_EQ(removed("a\"b"), "{\"removed\":\"a\\\"b\"}\n");
  struct Case {
    std::string name;
    std::vector<Metadata> base;
    std::string journal;
    std::vector<std::string> expected;
    bool whole = true;
  };
  const std::vector<Case> cases{
      {"a change replaces the record where it stands",
       {record("a"), record("b")},
       put(record("a", JobStatus::running)),
       {"a:\"running\"", "b:\"queued\""}},
      {"a new job goes at the end, in the order of its lines",
       {record("a")},
       put(record("c")) + put(record("b")),
       {"a:\"queued\"", "c:\"queued\"", "b:\"queued\""}},
      {"a removal takes the job out; one of an unknown id does nothing",
       {record("a"), record("b")},
       removed("a") + removed("zz"),
       {"b:\"queued\""}},
      {"a job added and removed in the journal leaves no trace",
       {},
       put(record("a")) + put(record("b")) + removed("a") + put(record("b", JobStatus::completed)),
       {"b:\"completed\""}},
      {"a tail cut short is left out",
       {record("a")},
       put(record("a", JobStatus::failed)) + put(record("b")).substr(0, 20),
       {"a:\"failed\""},
       false},
      {"a line that does not read ends the replay there",
       {},
       put(record("a")) + "{\"job\":{\"id\":3}}\n" + put(record("b")),
       {"a:\"queued\""},
       false},
      {"a line with both members, or neither, does not read",
       {},
       put(record("a")) + "{\"removed\":\"a\"," + put(record("b")).substr(1) + "{}\n",
       {"a:\"queued\""},
       false},
  };
  for (const Case& c : cases) {
    JobJournalReplay replay(c.base);
    EXPECT_EQ(replay.apply(c.journal), c.whole) << c.name;
    EXPECT_EQ(ids(std::move(replay).take()), c.expected) << c.name;
  }
}

// A jobs.json written from the table while the journal went on: its lines
// applied again over that newer file give what they gave over the older one.
TEST(JobJournal, LinesAppliedOverANewerFileGiveTheSameTable) {
  const std::string journal = put(record("a")) + put(record("b")) + put(record("a", JobStatus::running)) +
                              removed("b") + put(record("c")) + put(record("a", JobStatus::completed));
  JobJournalReplay from_nothing({});
  ASSERT_TRUE(from_nothing.apply(journal));
  const std::vector<std::string> expected = ids(std::move(from_nothing).take());
  EXPECT_EQ(expected, (std::vector<std::string>{"a:\"completed\"", "c:\"queued\""}));
  // Each prefix of the lines, as a fold may have taken the table after it.
  std::size_t at = 0;
  while (true) {
    JobJournalReplay upto({});
    ASSERT_TRUE(upto.apply(journal.substr(0, at)));
    JobJournalReplay again(std::move(upto).take());
    ASSERT_TRUE(again.apply(journal));
    EXPECT_EQ(ids(std::move(again).take()), expected) << "folded after " << at << " bytes";
    if (at == journal.size()) break;
    at = journal.find('\n', at) + 1;
  }
}

TEST(JobTable, FindsJobsThroughTheTablesChanges) {
  JobTable table;
  for (const char* id : {"a", "b", "c", "d"}) {
    Job job;
    job.metadata = record(id, JobStatus::completed);
    table.push_back(std::move(job));
  }
  EXPECT_EQ(table.find("c"), &table[2]);
  EXPECT_EQ(table.erase_if([](const Job& job) { return job.metadata.id == "a" || job.metadata.id == "c"; }), 2u);
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find("a"), nullptr);
  EXPECT_EQ(table.find("c"), nullptr);
  EXPECT_EQ(table.find("d"), &table[1]);
  table.erase(0);
  EXPECT_EQ(table.find("b"), nullptr);
  EXPECT_EQ(table.find("d"), &table[0]);
  // An id changed in place, and a twin: the first job of the id is found.
  Job twin;
  twin.metadata = record("d");
  table.push_back(std::move(twin));
  table[0].metadata.id = "e";
  EXPECT_EQ(table.find("e"), &table[0]);
  EXPECT_EQ(table.find("d"), &table[1]);
  table.push_back(Job{});
  table.back().metadata = record("e");
  EXPECT_EQ(table.find("e"), &table[0]);
}

TEST(JobTable, OnlyActiveJobsAndHeldResultsCount) {
  JobTable table;
  for (JobStatus status : {JobStatus::completed, JobStatus::queued, JobStatus::completed, JobStatus::running}) {
    Job job;
    job.metadata = record("j" + std::to_string(table.size()), status);
    table.push_back(std::move(job));
  }
  table[2].result = json::Value(1);
  table[2].result_bytes = 10;
  table[2].metadata.completed_at = 1;
  EXPECT_EQ(table.live_positions(), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(count_active_jobs(table), 2u);
  finish_job(table[1], std::unexpected(ApiError{"QUEUE_TIMEOUT", 503}), 5);
  expire_job_results(table, 1'000, 1);
  table.erase(0);
  EXPECT_EQ(table.live_positions(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(table[2].metadata.id, "j3");
  EXPECT_EQ(count_owner_active_jobs(table, "key:a"), 1u);
}

}  // namespace
