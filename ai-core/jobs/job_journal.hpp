#pragma once
// The journal beside `jobs.json` (a write-ahead log): each change of a job's
// record is one line holding that whole record, or the id of a job that left
// the table, with its place in the journal (its sequence number `seq`, one
// more than the line before it) and sealed with (checksummed by) the CRC-32C
// of what it holds. A start applies the lines, in order, to the records of
// `jobs.json`. Applying again any run of lines that a `jobs.json` already
// holds, followed by the lines after them, leaves the records of the lines
// applied once; their order too, as no job comes back once a line has removed
// it (a job's id is never used again).
//
// The journal's mark (a checkpoint record) says what the files should hold:
// how many records `jobs.json` holds and the last line it holds, the segment
// the journal goes on in, and the last line known durable. With it a start
// tells the tail of a write that never finished from lines that were written
// and are gone.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai-core/jobs/job_records.hpp"

namespace tavrin {

// What a line holds, before its place is known: `"job":<record>` or
// `"removed":"<id>"`.
std::string job_entry_body(const KeptJobRecord& record);
std::string removal_entry_body(std::string_view id);
// `{"seq":<seq>,<body>,"crc32c":"<8 hex digits>"}` and a line end.
void append_journal_line(std::string& out, std::uint64_t seq, std::string_view body);

// How one segment read, once the segments after it and the mark were seen.
struct SegmentVerdict {
  // Lines known to be lost with it: lines that do not read, or stand out of
  // their place, and lines missing between two that do read or before the
  // last one known durable.
  std::uint64_t lost = 0;
  // Anything but the tail of a write that never finished; a segment that
  // is missing is damaged.
  bool damaged = false;
  bool missing = false;
};

// The job records as `jobs.json` holds them, brought up to date by the
// journal's lines: a record is replaced where it stands, a new one goes at
// the end, a removed one leaves. Every line that reads whole is applied,
// whatever stands around it.
class JobJournalReplay {
 public:
  // `folded`: the last line `jobs.json` holds, when known; lines up to it
  // are there already and not applied again, and the first line after it
  // must follow it.
  explicit JobJournalReplay(std::vector<KeptJobRecord> records, std::optional<std::uint64_t> folded = std::nullopt);

  // The lines of the next segment, in order. Lines written before lines had
  // places (by an older server) read without one, and older still without
  // a seal (a CRC).
  void apply(std::string_view segment);
  // The next segment should be there and is not.
  void missing();
  // After the last segment: every line up to `written` was durable (0: not
  // known). A segment's tail that no later line shows was written is torn.
  std::vector<SegmentVerdict> finish(std::uint64_t written);

  // The highest line read whole, or `folded` (0: none).
  std::uint64_t last_line() const { return last_; }
  std::vector<KeptJobRecord> take() &&;

 private:
  struct Segment {
    SegmentVerdict verdict;
    // It ended in bytes after its last line in place: a torn tail, unless
    // a line after them shows they held written lines.
    bool open_tail = false;
    // Its lines have places; an older server's do not.
    bool placed = false;
  };
  void put(KeptJobRecord record);
  void remove(const std::string& id);
  // The lines from `last_` + 1 to `seq` - 1 are missing: lost with the
  // segment that should hold them.
  void gap_before(std::uint64_t seq, Segment& holder);

  std::vector<std::optional<KeptJobRecord>> records_;
  std::unordered_map<std::string, std::size_t> positions_;
  std::vector<Segment> segments_;
  std::optional<std::uint64_t> folded_;
  std::uint64_t last_ = 0;
};

// The journal's mark, one sealed line in its own file.
struct JobJournalMark {
  // jobs.json holds this many records and every line up to `folded`...
  std::uint64_t records = 0;
  std::uint64_t folded = 0;
  // ...or, while a fold (a compaction) puts a new one in its place, these.
  std::optional<std::uint64_t> next_records;
  std::optional<std::uint64_t> next_folded;
  // The journal goes on in this segment, which is there.
  std::uint64_t segment = 0;
  // Every line up to this one was durable.
  std::uint64_t written = 0;

  static constexpr std::array<std::string_view, 2> omitted_when_absent{"next_records", "next_folded"};
  friend bool operator==(const JobJournalMark&, const JobJournalMark&) = default;
};
BOOST_DESCRIBE_STRUCT(JobJournalMark, (), (records, folded, next_records, next_folded, segment, written))

std::string job_journal_mark_text(const JobJournalMark& mark);
// None when the text is not one whole mark whose seal (CRC) is right.
std::optional<JobJournalMark> read_job_journal_mark(std::string_view text);

}  // namespace tavrin
