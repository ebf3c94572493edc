#pragma once
// For tests: the job records that a start reads from a data folder, through
// the start's own reader, before it restores them.
#include <filesystem>
#include <utility>
#include <vector>

#include "ai-core/jobs/job_table.hpp"
#include "ai-server/jobs/job_journal_files.hpp"

namespace tavrin::server {

inline Result<std::vector<KeptJobRecord>> read_job_records(const std::filesystem::path& data_dir) {
  KeptJobRecords kept;
  if (auto read = read_kept_job_records(data_dir, kept); !read) return std::unexpected(read.error());
  return std::move(kept.records);
}

// The text of jobs.json for the table's records as the job files keep them.
inline std::string table_jobs_file_text(const JobTable& table) {
  std::vector<KeptJobRecord> records;
  for (const Job& job : table) records.push_back(kept_job_record(job));
  return jobs_file_text(records);
}

}  // namespace tavrin::server
