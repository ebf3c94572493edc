#pragma once
// The files that hold the job records: `jobs.json`, the journal segments
// `jobs.journal.N` beside it (a write-ahead log), numbered in the order they
// were begun, and the journal's mark `jobs.mark` (its checkpoint record); and
// the one way they are read: as a start reads them, keeping whatever reads
// whatever the damage around it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-platform/unique_fd.hpp"

#include <expected>
#include <system_error>

namespace tavrin::server {

inline constexpr std::string_view job_journal_mark_name = "jobs.mark";

// The numbers of the segments in the data directory that are plain files, rising.
std::vector<std::uint64_t> job_journal_segments(const std::filesystem::path& data_dir);
// One more than the highest entry of a segment's name there, or 1.
std::uint64_t next_job_journal_segment(const std::filesystem::path& data_dir);
// The bytes the segments there hold.
std::uint64_t job_journal_size(const std::filesystem::path& data_dir);
// The file of segment `number`.
std::filesystem::path job_journal_segment_path(const std::filesystem::path& data_dir, std::uint64_t number);
// A segment for appending (mode 0600), made when missing, its entry in the
// folder durable; the system's error otherwise.
std::expected<platform::UniqueFd, std::error_code> open_job_journal_segment(const std::filesystem::path& data_dir,
                                                                           std::uint64_t number);
// Removes the segments numbered up to `through`, lowest first, and stops at
// the first that cannot go: a later segment never outlives an earlier one.
Result<void> remove_job_journal(const std::filesystem::path& data_dir, std::uint64_t through);

// The mark, or none: when it does not read, it is removed, so that no start
// judges the files by a mark that no longer says what they hold.
Result<void> write_job_journal_mark(const std::filesystem::path& data_dir, const std::optional<JobJournalMark>& mark);

// A file of the job records that a reading found damaged or missing.
struct JobFileDamage {
  std::filesystem::path file;
  // Job records known lost with it: records of jobs.json, lines of a segment.
  std::uint64_t lost = 0;
  bool missing = false;
};

// What a start reads of the job records: jobs.json, then the segments
// numbered up to `through` (every one without it), each line applied in
// order, and how that stands against the mark.
struct KeptJobRecords {
  std::vector<KeptJobRecord> records;
  platform::MappedBytes file;  // jobs.json as read; empty when there is none
  // The writers' text of the records once restored, where jobs.json does not already hold it.
  std::string rewritten;
  std::uint64_t journal_through = 0;  // the highest segment looked at; 0: none
  // The last journal line the files hold, or the mark says was written: the
  // journal goes on after it.
  std::uint64_t last_line = 0;
  // The records jobs.json holds, when it reads whole and as its mark says.
  std::optional<std::uint64_t> folded;
  std::optional<JobJournalMark> mark;
  std::vector<JobFileDamage> damage;
};
// Reads whatever reads: a record or line that does not read, and a file that
// is not there, are told in `damage`. Fails only when a file cannot be read.
Result<void> read_kept_job_records(const std::filesystem::path& data_dir, KeptJobRecords& kept,
                                   std::optional<std::uint64_t> through = std::nullopt);

// A start's restoration of the records it read from jobs.json and the
// segments up to `through`, at `now`, while jobs.json could not be written.
struct StartRestoration {
  std::uint64_t through = 0;
  std::uint64_t now = 0;
};

// How a fold (a compaction) stands against the mark: told just before its new
// jobs.json takes the name (`records`, every line up to `folded`), and once
// it has.
struct FoldSteps {
  std::function<void(std::uint64_t records, std::uint64_t folded)> replacing;
  std::function<void(std::uint64_t records, std::uint64_t folded)> replaced;
};
struct Folded {
  std::uint64_t bytes = 0;  // of the new jobs.json
  std::uint64_t records = 0;
  std::uint64_t folded = 0;  // the last line it holds
};
// Folds the segments up to `through` into jobs.json: writes what a start
// reads of them (restored first as `restoration` says), then removes them.
// `written`: the last line the journal holds up to there, which the new
// jobs.json holds.
Result<Folded> fold_job_journal(const std::filesystem::path& data_dir, std::uint64_t through, std::uint64_t written,
                                const std::optional<StartRestoration>& restoration, const FoldSteps& steps = {});

// Writes the records as jobs.json, record by record; returns the file's size.
Result<std::uint64_t> write_jobs_records(const std::filesystem::path& data_dir,
                                         const std::vector<KeptJobRecord>& records);
// The size of jobs.json, 0 when there is none.
std::uint64_t jobs_file_size(const std::filesystem::path& data_dir);

}  // namespace tavrin::server
