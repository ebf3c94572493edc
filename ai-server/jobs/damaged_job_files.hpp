#pragma once
// The job files a start found damaged or missing: each is set aside, with
// what could be read of it kept in the table, and told on standard error, in
// the diagnostic log and to the administrator (the status document), so that
// the server starts and serves whatever the disk did to them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/json/json.hpp"

namespace tavrin::server {

struct JobFileDamage;

struct DamagedJobFile {
  // JOB_FILE_DAMAGED: the file is there and holds what does not read;
  // JOB_FILE_MISSING: it is gone.
  std::string code;
  std::filesystem::path file;
  std::uint64_t lost_records = 0;
  // The damaged file as it was found, beside it; none when it is missing or
  // no copy could be kept.
  std::optional<std::filesystem::path> copy;
};

// The copies of damaged job files kept beside them, over every start: the
// newest few, within a byte bound in all; those a start makes are kept
// whatever their size.
struct DamagedCopyBounds {
  std::size_t copies = 4;
  std::uint64_t bytes = 64 * 1024 * 1024;
};

// Keeps each damaged file beside itself under its name, ".damaged-" and the
// UTC time of `now` (a second name of the file, so that what reads of it is
// still read until the start has written it anew; an entry that is no plain
// file is moved there), and tells each: one line on standard error,
// "JOB_FILE_DAMAGED <file> lost_records=<n> copy=<copy>" or
// "JOB_FILE_MISSING <file> lost_records=<n>", and, with `diagnostic_logs`, an
// event in the diagnostic log. Where copies of earlier starts lie beside
// them, the oldest past the bounds go, and one more line and event tell
// which are kept and which went: "JOB_FILE_COPIES kept=<names>
// dropped=<names>" (file names in the data directory, newest first; "none"
// for an empty list).
std::vector<DamagedJobFile> set_aside_damaged_job_files(const std::filesystem::path& data_dir,
                                                        const std::vector<JobFileDamage>& damage, std::uint64_t now,
                                                        bool diagnostic_logs, DamagedCopyBounds bounds = {});

// The status document's `job_file_damage`: one object per file, with
// "code", "file", "lost_records" and "copy" (null when none).
json::Value damaged_job_files_value(const std::vector<DamagedJobFile>& files);

}  // namespace tavrin::server
