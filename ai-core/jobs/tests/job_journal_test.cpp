#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/jobs/job_table.hpp"

using namespace tavrin;

namespace {

KeptJobRecord record(std::string id, JobStatus status = JobStatus::queued) {
  KeptJobRecord metadata;
  metadata.id = std::move(id);
  metadata.owner = "key:a";
  metadata.status = status;
  return metadata;
}

std::string put(const KeptJobRecord& metadata) {
  std::string line;
  append_job_entry(line, metadata);
  return line;
}

std::string removed(std::string_view id) {
  std::string line;
  append_removal_entry(line, id);
  return line;
}

std::vector<std::string> ids(const std::vector<KeptJobRecord>& records) {
  std::vector<std::string> out;
  for (const KeptJobRecord& metadata : records)
    out.push_back(metadata.id + ":" + json::write_compact(job_status_value(metadata.status)) +
                  (metadata.unread ? " unread" : ""));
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
    std::vector<KeptJobRecord> base;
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

// What a job's end was, had or not, is what a restart reads back, through
// jobs.json or through the journal's lines alike: an end nobody has had
// stays unread, one that was had stays had, and work cut off by the stop is
// an unread end.
RC_GTEST_PROP(KeptJobRecords, ARestartReadsBackWhetherEachEndWasHad, ()) {
  struct Kept {
    JobStatus status;
    bool delivered;
    bool held;
  };
  const auto kept = *rc::gen::container<std::vector<Kept>>(rc::gen::build<Kept>(
      rc::gen::set(&Kept::status, rc::gen::element(JobStatus::queued, JobStatus::loading, JobStatus::running,
                                                    JobStatus::completed, JobStatus::failed, JobStatus::cancelled)),
      rc::gen::set(&Kept::delivered), rc::gen::set(&Kept::held)));
  const bool through_journal = *rc::gen::arbitrary<bool>();
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    Job job;
    job.metadata = record("j" + std::to_string(i), kept[i].status);
    job.delivered = kept[i].delivered;
    job.holders = kept[i].held ? 1 : 0;
    jobs.push_back(std::move(job));
  }
  std::vector<KeptJobRecord> read;
  if (through_journal) {
    // Each job's first line as it was admitted, then its last.
    std::string lines;
    for (const Job& job : jobs) lines += put(record(job.metadata.id));
    for (const Job& job : jobs) lines += put(kept_job_record(job));
    JobJournalReplay replay({});
    RC_ASSERT(replay.apply(lines) == JournalEnd::whole);
    read = std::move(replay).take();
  } else {
    std::vector<KeptJobRecord> records;
    for (const Job& job : jobs) records.push_back(kept_job_record(job));
    auto parsed = parse_job_list(jobs_file_text(records));
    RC_ASSERT(parsed.has_value());
    read = std::move(*parsed);
  }
  RC_ASSERT(read.size() == jobs.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    restore_kept_record(read[i], 5'000);
    const Job restored = restored_job(std::move(read[i]));
    const Job& before = jobs[i];
    RC_ASSERT(restored.metadata.id == before.metadata.id);
    if (job_is_active(before.metadata.status)) {
      RC_ASSERT(restored.metadata.error == std::optional<std::string>("SERVER_RESTARTED"));
      RC_ASSERT(!restored.delivered);
    } else {
      RC_ASSERT(restored.delivered == before.delivered);
    }
  }
}

// A record read back at start, from a line of its own or of an older
// server, which kept no word of whether an end was had: those read as had,
// as that server read them back.
TEST(KeptJobRecords, RecordsReadBackAtStart) {
  const auto line = [](JobStatus status, bool delivered) {
    Job job;
    job.metadata = record("j", status);
    job.delivered = delivered;
    return put(kept_job_record(job));
  };
  const struct {
    std::string name;
    std::string line;
    bool had;
  } cases[] = {
      {"queued when the server stopped: an end nobody has had", line(JobStatus::queued, false), false},
      {"a result left unread", line(JobStatus::completed, false), false},
      {"a result had", line(JobStatus::completed, true), true},
      {"an older server's record", put(record("j", JobStatus::completed)), true},
      {"an older server's unsealed line", unsealed(put(record("j", JobStatus::failed))), true},
  };
  for (const auto& c : cases) {
    JobJournalReplay replay({});
    ASSERT_EQ(replay.apply(c.line), JournalEnd::whole) << c.name;
    std::vector<KeptJobRecord> read = std::move(replay).take();
    ASSERT_EQ(read.size(), 1u) << c.name;
    restore_kept_record(read[0], 5'000);
    EXPECT_EQ(restored_job(std::move(read[0])).delivered, c.had) << c.name;
  }
}

}  // namespace
