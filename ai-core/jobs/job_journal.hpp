#pragma once
// The journal beside `jobs.json`: each change of a job's record is one line
// holding that whole record, or the id of a job that left the table, sealed
// with the CRC-32C of what it holds. A start applies the lines, in order, to
// the records of `jobs.json`. Applying again any run of lines that a
// `jobs.json` already holds, followed by the lines after them, leaves the
// records of the lines applied once; their order too, as no job comes back
// once a line has removed it (a job's id is never used again).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai-core/jobs/job_records.hpp"

namespace tavrin {

// `{"job":<record>,"crc32c":"<8 hex digits>"}` and a line end.
void append_job_entry(std::string& out, const KeptJobRecord& record);
// `{"removed":"<id>","crc32c":"<8 hex digits>"}` and a line end.
void append_removal_entry(std::string& out, std::string_view id);

// How a text of journal lines ended.
enum class JournalEnd {
  whole,
  // It ends in a line cut short, which holds nothing a line could not
  // begin with: the tail of a write that never finished, never acknowledged.
  torn,
  // A whole line does not read, or fails its seal, or the text ends in
  // bytes that no line holds: the file was damaged after it was written.
  damaged,
};

// The job records as `jobs.json` holds them, brought up to date by the
// journal's lines: a record is replaced where it stands, a new one goes at
// the end, a removed one leaves.
class JobJournalReplay {
 public:
  explicit JobJournalReplay(std::vector<KeptJobRecord> records);

  // Applies every line of `text`, in order, up to the first one that is cut
  // short or does not read. Lines written before they were sealed (by an
  // older server) read without a seal.
  JournalEnd apply(std::string_view text);

  std::vector<KeptJobRecord> take() &&;

 private:
  void put(KeptJobRecord record);
  void remove(const std::string& id);

  std::vector<std::optional<KeptJobRecord>> records_;
  std::unordered_map<std::string, std::size_t> positions_;
};

}  // namespace tavrin
