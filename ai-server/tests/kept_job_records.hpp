#pragma once
// For tests: the job records that a start reads from a data folder, through
// the start's own reader, before it restores them.
#include <filesystem>
#include <utility>
#include <vector>

#include "ai-server/jobs/job_journal_files.hpp"

namespace tavrin::server {

inline Result<std::vector<Metadata>> read_job_records(const std::filesystem::path& data_dir) {
  KeptJobRecords kept;
  if (auto read = read_kept_job_records(data_dir, kept); !read) return std::unexpected(read.error());
  return std::move(kept.records);
}

}  // namespace tavrin::server
