#pragma once
// The files that hold the job records: `jobs.json` and the journal segments
// `jobs.journal.N` beside it, numbered in the order they were begun.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-platform/unique_fd.hpp"

namespace tavrin::server {

// The numbers of the segments in the data directory, rising.
std::vector<std::uint64_t> job_journal_segments(const std::filesystem::path& data_dir);
// One more than the highest segment there, or 1.
std::uint64_t next_job_journal_segment(const std::filesystem::path& data_dir);
// A new segment for appending (mode 0600), its entry in the folder durable.
Result<platform::UniqueFd> open_job_journal_segment(const std::filesystem::path& data_dir, std::uint64_t number);
// Removes the segments numbered up to `through`, lowest first, and stops at
// the first that cannot go: a later segment never outlives an earlier one.
Result<void> remove_job_journal(const std::filesystem::path& data_dir, std::uint64_t through);

// Applies the segments of the data directory, in order, to the records of
// jobs.json; each segment is read up to its first line that does not read.
// Returns the numbers of the segments applied.
Result<std::vector<std::uint64_t>> replay_job_journal(const std::filesystem::path& data_dir,
                                                      std::vector<Metadata>& records);
// The records a start reads: jobs.json (STORAGE_CORRUPT when it does not
// parse), then the segments.
Result<std::vector<Metadata>> read_job_records(const std::filesystem::path& data_dir);

// Writes the records as jobs.json, record by record; returns the file's size.
Result<std::uint64_t> write_jobs_records(const std::filesystem::path& data_dir, const std::vector<Metadata>& records);
// The size of jobs.json, 0 when there is none.
std::uint64_t jobs_file_size(const std::filesystem::path& data_dir);

}  // namespace tavrin::server
