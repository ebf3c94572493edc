#pragma once
// For tests: the job records that a start reads from a data folder, through
// the start's own reader, before it restores them.
#include <filesystem>
#include <utility>
#include <vector>

#include "ai-core/jobs/job_table.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/jobs/job_journal_files.hpp"

namespace tavrin::server {

inline Result<std::vector<KeptJobRecord>> read_job_records(const std::filesystem::path& data_dir) {
  KeptJobRecords kept;
  if (auto read = read_kept_job_records(data_dir, kept); !read) return std::unexpected(read.error());
  return std::move(kept.records);
}

// A finished job's record of `owner` as a busy server keeps them, ended at
// `now` less 80 seconds.
inline KeptJobRecord finished_job_record(std::string owner, std::uint64_t now) {
  KeptJobRecord record;
  record.id = new_uuid_v4();
  record.owner = std::move(owner);
  record.fingerprint = std::string(64, 'a');
  record.submission_fingerprint = std::string(64, 'b');
  record.receipt_hash = std::string(64, 'c');
  record.created_at = now - 100;
  record.started_at = now - 90;
  record.completed_at = now - 80;
  record.status = JobStatus::completed;
  record.model = "m1";
  record.engine = "standin";
  record.priority = "interactive";
  record.kind = "inference";
  return record;
}

// The text of jobs.json for the table's records as the job files keep them.
inline std::string table_jobs_file_text(const JobTable& table) {
  std::vector<KeptJobRecord> records;
  for (const Job& job : table) records.push_back(kept_job_record(job));
  return jobs_file_text(records);
}

}  // namespace tavrin::server
