#pragma once
// The files that hold the job records: `jobs.json` and the journal segments
// `jobs.journal.N` beside it, numbered in the order they were begun, and the
// one way they are read: as a start reads them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-platform/unique_fd.hpp"

#include <expected>
#include <system_error>

namespace tavrin::server {

// The numbers of the segments in the data directory that are plain files, rising.
std::vector<std::uint64_t> job_journal_segments(const std::filesystem::path& data_dir);
// One more than the highest segment there, or 1.
std::uint64_t next_job_journal_segment(const std::filesystem::path& data_dir);
// The bytes the segments there hold.
std::uint64_t job_journal_size(const std::filesystem::path& data_dir);
// The file of segment `number`.
std::filesystem::path job_journal_segment_path(const std::filesystem::path& data_dir, std::uint64_t number);
// A new segment for appending (mode 0600), its entry in the folder durable;
// the system's error otherwise.
std::expected<platform::UniqueFd, std::error_code> open_job_journal_segment(const std::filesystem::path& data_dir,
                                                                           std::uint64_t number);
// Removes the segments numbered up to `through`, lowest first, and stops at
// the first that cannot go: a later segment never outlives an earlier one.
Result<void> remove_job_journal(const std::filesystem::path& data_dir, std::uint64_t through);

// What a start reads of the job records: jobs.json, then the segments
// numbered up to `through` (every one without it), each line applied in order.
struct KeptJobRecords {
  std::vector<KeptJobRecord> records;
  platform::MappedBytes file;  // jobs.json as read; empty when there is none
  // The writers' text of the records once restored, where jobs.json does not already hold it.
  std::string rewritten;
  std::uint64_t journal_through = 0;  // the last segment applied; 0: none
  std::filesystem::path damaged;  // on STORAGE_CORRUPT, the file that does not read
};
// STORAGE_CORRUPT when jobs.json does not parse, when a segment holds a
// line that does not read other than its torn tail (which is left out), or
// when an entry named as a segment is not a plain file; nothing is changed.
Result<void> read_kept_job_records(const std::filesystem::path& data_dir, KeptJobRecords& kept,
                                   std::optional<std::uint64_t> through = std::nullopt);

// A start's restoration of the records it read from jobs.json and the
// segments up to `through`, at `now`, while jobs.json could not be written.
struct StartRestoration {
  std::uint64_t through = 0;
  std::uint64_t now = 0;
};
// Folds the segments up to `through` into jobs.json: writes what a start
// reads of them (restored first as `restoration` says), then removes them.
// `written` runs in between. Returns the size of the new jobs.json.
Result<std::uint64_t> fold_job_journal(const std::filesystem::path& data_dir, std::uint64_t through,
                                       const std::optional<StartRestoration>& restoration,
                                       const std::function<void()>& written = {});

// Writes the records as jobs.json, record by record; returns the file's size.
Result<std::uint64_t> write_jobs_records(const std::filesystem::path& data_dir,
                                         const std::vector<KeptJobRecord>& records);
// The size of jobs.json, 0 when there is none.
std::uint64_t jobs_file_size(const std::filesystem::path& data_dir);

}  // namespace tavrin::server
