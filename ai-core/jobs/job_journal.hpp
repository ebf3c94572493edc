#pragma once
// The journal beside `jobs.json`: each change of a job's record is one line
// holding that whole record, or the id of a job that left the table. A start
// applies the lines, in order, to the records of `jobs.json`. Applying again
// any run of lines that a `jobs.json` already holds, followed by the lines
// after them, leaves the records of the lines applied once; their order too,
// as no job comes back once a line has removed it (a job's id is never used
// again).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai-core/jobs/job_records.hpp"

namespace tavrin {

// `{"job":<record>}` and a line end.
void append_job_entry(std::string& out, const Metadata& record);
// `{"removed":"<id>"}` and a line end.
void append_removal_entry(std::string& out, std::string_view id);

// How a text of journal lines ended.
enum class JournalEnd {
  whole,
  // From a line that is cut short or does not read to the end, no line
  // reads: the tail of a write that never finished, never acknowledged.
  torn,
  // A line that does not read comes before one that does: the file was
  // damaged, and what follows the damage was acknowledged.
  damaged,
};

// The job records as `jobs.json` holds them, brought up to date by the
// journal's lines: a record is replaced where it stands, a new one goes at
// the end, a removed one leaves.
class JobJournalReplay {
 public:
  explicit JobJournalReplay(std::vector<Metadata> records);

  // Applies every line of `text`, in order, up to the first one that is cut
  // short or does not read.
  JournalEnd apply(std::string_view text);

  std::vector<Metadata> take() &&;

 private:
  void put(Metadata record);
  void remove(const std::string& id);

  std::vector<std::optional<Metadata>> records_;
  std::unordered_map<std::string, std::size_t> positions_;
};

}  // namespace tavrin
