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

std::string put(const KeptJobRecord& metadata) { return job_entry_body(metadata); }
std::string removed(std::string_view id) { return removal_entry_body(id); }

// Lines holding `bodies`, in places from `first` on.
std::string lines(std::uint64_t first, const std::vector<std::string>& bodies) {
  std::string text;
  for (const std::string& body : bodies) append_journal_line(text, first++, body);
  return text;
}

// A line as an older server wrote it: sealed without a place, or before
// lines were sealed at all.
std::string sealed_line(const std::string& body) {
  const std::string sealed = "{" + body;
  return sealed + ",\"crc32c\":\"" + std::string(record_seal(sealed).data(), 8) + "\"}\n";
}
std::string old_line(const std::string& body) { return "{" + body + "}\n"; }

std::vector<std::string> ids(const std::vector<KeptJobRecord>& records) {
  std::vector<std::string> out;
  for (const KeptJobRecord& metadata : records)
    out.push_back(metadata.id + ":" + json::write_compact(job_status_value(metadata.status)) +
                  (metadata.unread ? " unread" : ""));
  return out;
}

// Each verdict as "lost/damaged": "0" for a whole segment, "2d" for one
// that lost two lines, "0m" for a missing one that lost none.
std::vector<std::string> verdicts(const std::vector<SegmentVerdict>& found) {
  std::vector<std::string> out;
  for (const SegmentVerdict& v : found)
    out.push_back(std::to_string(v.lost) + (v.missing ? "m" : v.damaged ? "d" : ""));
  return out;
}

// The bytes of line `n` (from 0) of a text of lines.
std::pair<std::size_t, std::size_t> line_span(const std::string& text, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) start = text.find('\n', start) + 1;
  return {start, text.find('\n', start) + 1 - start};
}

std::string damaged_line(std::string text, std::size_t n) {
  const auto [start, size] = line_span(text, n);
  text[start + size / 2] ^= 0x20;
  return text;
}

TEST(JobJournal, LinesReplaceAppendAndRemoveInOrder) {
  // Sealed with the CRC-32C (Castagnoli) of `{"seq":7,"removed":"a\"b"`.
  EXPECT_EQ(lines(7, {removed("a\"b")}), "{\"seq\":7,\"removed\":\"a\\\"b\",\"crc32c\":\"" +
                                             std::string(record_seal("{\"seq\":7,\"removed\":\"a\\\"b\"").data(), 8) +
                                             "\"}\n");
  struct Case {
    std::string name;
    std::vector<KeptJobRecord> base;
    std::string journal;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"a change replaces the record where it stands",
       {record("a"), record("b")},
       lines(1, {put(record("a", JobStatus::running))}),
       {"a:\"running\"", "b:\"queued\""}},
      {"a new job goes at the end, in the order of its lines",
       {record("a")},
       lines(1, {put(record("c")), put(record("b"))}),
       {"a:\"queued\"", "c:\"queued\"", "b:\"queued\""}},
      {"a removal takes the job out; one of an unknown id does nothing",
       {record("a"), record("b")},
       lines(1, {removed("a"), removed("zz")}),
       {"b:\"queued\""}},
      {"a job added and removed in the journal leaves no trace",
       {},
       lines(1, {put(record("a")), put(record("b")), removed("a"), put(record("b", JobStatus::completed))}),
       {"b:\"completed\""}},
      {"older servers' lines, sealed without a place or not sealed at all, read",
       {record("a")},
       old_line(put(record("a", JobStatus::running))) + old_line(removed("zz")) + sealed_line(put(record("b"))),
       {"a:\"running\"", "b:\"queued\""}},
  };
  for (const Case& c : cases) {
    JobJournalReplay replay(c.base);
    replay.apply(c.journal);
    EXPECT_EQ(verdicts(replay.finish(0)), std::vector<std::string>{"0"}) << c.name;
    EXPECT_EQ(ids(std::move(replay).take()), c.expected) << c.name;
  }
}

// Whatever reads is kept, and a segment tells what it lost: lines that do
// not read or stand out of place, lines missing between two that read, and
// lines up to the last one known written. Only a tail after what is known
// written is the end of a write that never finished.
TEST(JobJournal, DamageIsCountedAndWhatReadsIsKept) {
  const std::vector<std::string> five{put(record("a")), put(record("b")), put(record("c")), put(record("d")),
                                      put(record("e"))};
  const std::string whole = lines(1, five);
  const auto [fourth, fourth_size] = line_span(whole, 3);
  std::string zeroed = whole;
  std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(line_span(whole, 1).first),
            zeroed.begin() + static_cast<std::ptrdiff_t>(fourth), '\0');
  std::string repeated = whole;
  repeated.insert(fourth, lines(2, {put(record("b", JobStatus::failed))}));
  struct Case {
    std::string name;
    std::vector<std::string> segments;  // "missing": a segment that is not there
    std::uint64_t written;
    std::vector<std::string> expected;
    std::vector<std::string> found;
    std::optional<std::uint64_t> folded = std::nullopt;
  };
  const std::vector<std::string> all{"a:\"queued\"", "b:\"queued\"", "c:\"queued\"", "d:\"queued\"", "e:\"queued\""};
  const std::vector<Case> cases{
      {"a whole journal", {whole}, 5, all, {"0"}},
      {"a torn tail after the last line written", {whole + lines(6, {put(record("f"))}).substr(0, 30)}, 5, all, {"0"}},
      {"torn lines after the last one known written", {damaged_line(whole, 4)}, 4,
       {"a:\"queued\"", "b:\"queued\"", "c:\"queued\"", "d:\"queued\""}, {"0"}},
      {"cut in the middle of a line", {whole.substr(0, fourth + fourth_size / 2)}, 5,
       {"a:\"queued\"", "b:\"queued\"", "c:\"queued\""}, {"2d"}},
      {"cut at a line's end", {whole.substr(0, fourth)}, 5, {"a:\"queued\"", "b:\"queued\"", "c:\"queued\""}, {"2d"}},
      {"emptied", {""}, 5, {}, {"5d"}},
      {"the first line changed, nothing known before it", {damaged_line(whole, 0)}, 0,
       {"b:\"queued\"", "c:\"queued\"", "d:\"queued\"", "e:\"queued\""}, {"1d"}},
      {"one byte changed in a line", {damaged_line(whole, 1)}, 5,
       {"a:\"queued\"", "c:\"queued\"", "d:\"queued\"", "e:\"queued\""}, {"1d"}},
      // Their line ends too: the line after them does not read either.
      {"bytes zeroed over two lines", {zeroed}, 5, {"a:\"queued\"", "e:\"queued\""}, {"3d"}},
      {"a line out of its place", {repeated}, 5, all, {"0d"}},
      {"a segment gone between two", {lines(1, {five[0], five[1]}), "missing", lines(4, {five[3], five[4]})}, 5,
       {"a:\"queued\"", "b:\"queued\"", "d:\"queued\"", "e:\"queued\""}, {"0", "1m", "0"}},
      {"the last segment gone", {lines(1, {five[0], five[1]}), "missing"}, 5, {"a:\"queued\"", "b:\"queued\""},
       {"0", "3m"}},
      {"a write written again in the next segment after its torn tail",
       {lines(1, {five[0], five[1]}) + lines(3, {five[2]}).substr(0, 25), lines(3, {five[2], five[3], five[4]})}, 5,
       all, {"0", "0"}},
      {"a write written again after its first lines reached the segment whole",
       {lines(1, {five[0], five[1], five[2]}), lines(3, {put(record("c", JobStatus::running)), five[3], five[4]})}, 5,
       {"a:\"queued\"", "b:\"queued\"", "c:\"running\"", "d:\"queued\"", "e:\"queued\""}, {"0", "0"}},
      {"lines jobs.json holds are not applied again", {lines(3, {put(record("c", JobStatus::failed)), five[3]})}, 4,
       {"d:\"queued\""}, {"0"}, 3},
      {"the first lines after jobs.json's missing", {lines(5, {five[4]})}, 5, {"e:\"queued\""}, {"2d"}, 2},
      {"an older server's tail cut short is torn", {old_line(five[0]) + old_line(five[1]).substr(0, 20)}, 0,
       {"a:\"queued\""}, {"0"}},
      {"an older server's line that does not read, at the end", {old_line(five[0]) + "{\"job\":3}\n"}, 0,
       {"a:\"queued\""}, {"1d"}},
      {"an older server's tail of bytes no line holds", {old_line(five[0]) + std::string(30, '\0')}, 0,
       {"a:\"queued\""}, {"1d"}},
      {"a line with both members, or neither, does not read",
       {lines(1, {five[0]}) + "{\"seq\":2,\"removed\":\"a\"," + five[1] + "}\n" + lines(3, {five[2]})}, 3,
       {"a:\"queued\"", "c:\"queued\""}, {"1d"}},
  };
  for (const Case& c : cases) {
    JobJournalReplay replay({}, c.folded);
    for (const std::string& segment : c.segments) {
      if (segment == "missing")
        replay.missing();
      else
        replay.apply(segment);
    }
    EXPECT_EQ(verdicts(replay.finish(c.written)), c.found) << c.name;
    EXPECT_EQ(ids(std::move(replay).take()), c.expected) << c.name;
  }
}

// A fold writes jobs.json as the lines up to some point left it, then
// removes the segments it holds, lowest first: a stop in between leaves the
// new file with any run of those lines that ends where the file does, and the
// lines after. Read so, they give what the lines give applied once, whether
// the reader knows the last line the file holds or not.
TEST(JobJournal, LinesAppliedAgainOverAFileHoldingThemGiveTheSameTable) {
  const std::vector<std::string> bodies{put(record("a")),
                                        put(record("b")),
                                        put(record("a", JobStatus::running)),
                                        removed("b"),
                                        put(record("c")),
                                        put(record("a", JobStatus::completed)),
                                        put(record("d"))};
  const std::string journal = lines(1, bodies);
  JobJournalReplay from_nothing({});
  from_nothing.apply(journal);
  ASSERT_EQ(verdicts(from_nothing.finish(bodies.size())), std::vector<std::string>{"0"});
  const std::vector<std::string> expected = ids(std::move(from_nothing).take());
  EXPECT_EQ(expected, (std::vector<std::string>{"a:\"completed\"", "c:\"queued\"", "d:\"queued\""}));
  std::vector<std::size_t> line_starts{0};
  for (std::size_t at = journal.find('\n'); at != std::string::npos; at = journal.find('\n', at + 1))
    line_starts.push_back(at + 1);
  for (std::size_t folded = 0; folded < line_starts.size(); ++folded)
    for (std::size_t left = 0; left <= folded; ++left)
      for (const bool known : {false, true}) {
        JobJournalReplay file({});
        file.apply(journal.substr(0, line_starts[folded]));
        JobJournalReplay again(std::move(file).take(), known ? std::optional<std::uint64_t>(folded) : std::nullopt);
        again.apply(journal.substr(line_starts[left]));
        // Without the last line jobs.json holds, the lines it holds cannot be told from lost ones.
        EXPECT_EQ(verdicts(again.finish(known ? bodies.size() : 0)), std::vector<std::string>{"0"});
        EXPECT_EQ(ids(std::move(again).take()), expected)
            << "folded after line " << folded << ", read from line " << left << (known ? ", known" : "");
      }
}

TEST(JobJournalMark, ReadsBackOnlyWholeAndSealed) {
  const JobJournalMark mark{200, 812, 203, 830, 7, 845};
  const std::string text = job_journal_mark_text(mark);
  EXPECT_EQ(read_job_journal_mark(text), mark);
  const JobJournalMark settled{3, 4, std::nullopt, std::nullopt, 2, 4};
  EXPECT_EQ(read_job_journal_mark(job_journal_mark_text(settled)), settled);
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string changed = text;
    changed[at] ^= 0x01;
    EXPECT_FALSE(read_job_journal_mark(changed)) << at;
  }
  EXPECT_FALSE(read_job_journal_mark(text.substr(0, text.size() - 1)));
  EXPECT_FALSE(read_job_journal_mark(""));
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
    std::vector<std::string> bodies;
    for (const Job& job : jobs) bodies.push_back(put(record(job.metadata.id)));
    for (const Job& job : jobs) bodies.push_back(put(kept_job_record(job)));
    JobJournalReplay replay({});
    replay.apply(lines(1, bodies));
    RC_ASSERT(verdicts(replay.finish(bodies.size())) == std::vector<std::string>{"0"});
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
    return lines(1, {put(kept_job_record(job))});
  };
  const struct {
    std::string name;
    std::string line;
    bool had;
  } cases[] = {
      {"queued when the server stopped: an end nobody has had", line(JobStatus::queued, false), false},
      {"a result left unread", line(JobStatus::completed, false), false},
      {"a result had", line(JobStatus::completed, true), true},
      {"an older server's record", sealed_line(put(record("j", JobStatus::completed))), true},
      {"an older server's unsealed line", old_line(put(record("j", JobStatus::failed))), true},
  };
  for (const auto& c : cases) {
    JobJournalReplay replay({});
    replay.apply(c.line);
    ASSERT_EQ(verdicts(replay.finish(0)), std::vector<std::string>{"0"}) << c.name;
    std::vector<KeptJobRecord> read = std::move(replay).take();
    ASSERT_EQ(read.size(), 1u) << c.name;
    restore_kept_record(read[0], 5'000);
    EXPECT_EQ(restored_job(std::move(read[0])).delivered, c.had) << c.name;
  }
}

}  // namespace
