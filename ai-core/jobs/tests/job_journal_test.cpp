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

// A line as a server wrote it before lines were sealed.
std::string unsealed(std::string line) {
  const std::size_t seal = line.rfind(",\"crc32c\":");
  return line.substr(0, seal) + "}\n";
}

TEST(JobJournal, LinesReplaceAppendAndRemoveInOrder) {
  EXPECT_EQ(put(record("a")).back(), '\n');
  // Sealed with the CRC-32C (Castagnoli) of `{"removed":"a\"b"`.
  EXPECT_EQ(removed("a\"b"), "{\"removed\":\"a\\\"b\",\"crc32c\":\"8e45ca21\"}\n");
  struct Case {
    std::string name;
    std::vector<Metadata> base;
    std::string journal;
    std::vector<std::string> expected;
    JournalEnd end = JournalEnd::whole;
  };
  const std::string bad_line = "{\"job\":{\"id\":3}}\n";
  std::string changed_id = put(record("b7"));
  changed_id[changed_id.find("b7") + 1] = '8';
  std::string cut_before_its_end = put(record("b"));
  cut_before_its_end.pop_back();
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
      {"lines written before lines were sealed read, beside sealed ones",
       {record("a")},
       unsealed(put(record("a", JobStatus::running))) + unsealed(removed("zz")) + put(record("b")),
       {"a:\"running\"", "b:\"queued\""}},
      {"a tail cut short is left out",
       {record("a")},
       put(record("a", JobStatus::failed)) + put(record("b")).substr(0, 20),
       {"a:\"failed\""},
       JournalEnd::torn},
      {"a whole line cut short of its line end is a tail cut short too",
       {},
       put(record("a")) + cut_before_its_end,
       {"a:\"queued\""},
       JournalEnd::torn},
      {"a last line that does not read is damage, not a tail cut short",
       {},
       put(record("a")) + bad_line,
       {"a:\"queued\""},
       JournalEnd::damaged},
      {"a tail of bytes no line holds is damage",
       {},
       put(record("a")) + put(record("b")).substr(0, 20) + std::string(30, '\0'),
       {"a:\"queued\""},
       JournalEnd::damaged},
      {"a line that does not read before one that does is damage",
       {},
       put(record("a")) + bad_line + put(record("b")),
       {"a:\"queued\""},
       JournalEnd::damaged},
      {"a line with both members, or neither, does not read",
       {},
       put(record("a")) + "{\"removed\":\"a\"," + unsealed(put(record("b"))).substr(1) + "{}\n" + removed("a"),
       {"a:\"queued\""},
       JournalEnd::damaged},
      {"one character changed in a record's line",
       {},
       put(record("a")) + put(record("b")).replace(3, 1, "x") + put(record("c")),
       {"a:\"queued\""},
       JournalEnd::damaged},
      {"one digit of an id changed fails the line's seal",
       {},
       put(record("a")) + changed_id + put(record("c")),
       {"a:\"queued\""},
       JournalEnd::damaged},
  };
  for (const Case& c : cases) {
    JobJournalReplay replay(c.base);
    EXPECT_EQ(replay.apply(c.journal), c.end) << c.name;
    EXPECT_EQ(ids(std::move(replay).take()), c.expected) << c.name;
  }
}

// A fold writes jobs.json as the lines up to some point left it, then
// removes the segments it holds, lowest first: a stop in between leaves the
// new file with any run of those lines that ends where the file does, and the
// lines after. Read so, they give what the lines give applied once.
TEST(JobJournal, LinesAppliedAgainOverAFileHoldingThemGiveTheSameTable) {
  const std::string journal = put(record("a")) + put(record("b")) + put(record("a", JobStatus::running)) +
                              removed("b") + put(record("c")) + put(record("a", JobStatus::completed)) +
                              put(record("d"));
  JobJournalReplay from_nothing({});
  ASSERT_EQ(from_nothing.apply(journal), JournalEnd::whole);
  const std::vector<std::string> expected = ids(std::move(from_nothing).take());
  EXPECT_EQ(expected, (std::vector<std::string>{"a:\"completed\"", "c:\"queued\"", "d:\"queued\""}));
  std::vector<std::size_t> line_starts{0};
  for (std::size_t at = journal.find('\n'); at != std::string::npos; at = journal.find('\n', at + 1))
    line_starts.push_back(at + 1);
  for (const std::size_t folded : line_starts)
    for (const std::size_t left : line_starts) {
      if (left > folded) break;
      JobJournalReplay file({});
      ASSERT_EQ(file.apply(journal.substr(0, folded)), JournalEnd::whole);
      JobJournalReplay again(std::move(file).take());
      ASSERT_EQ(again.apply(journal.substr(left)), JournalEnd::whole);
      EXPECT_EQ(ids(std::move(again).take()), expected) << "folded after " << folded << " bytes, read from " << left;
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
  table[0].delivered = true;
  table[2].result = json::Value(1);
  table[2].result_bytes = 10;
  table[2].metadata.completed_at = 1;
  table[2].delivered = true;
  EXPECT_EQ(table.live_positions(), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(count_active_jobs(table), 2u);
  finish_job(table[1], std::unexpected(ApiError{"QUEUE_TIMEOUT", 503}), 5);
  expire_job_results(table, 1'000, 1);
  table.erase(0);
  EXPECT_EQ(table.live_positions(), (std::vector<std::size_t>{0, 2})) << "an end nobody has had counts for its owner";
  table[0].delivered = true;
  EXPECT_EQ(table.live_positions(), (std::vector<std::size_t>{2}));
  EXPECT_EQ(table[2].metadata.id, "j3");
  EXPECT_EQ(count_owner_active_jobs(table, "key:a"), 1u);
}

}  // namespace
