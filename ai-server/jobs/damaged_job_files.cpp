#include "ai-server/jobs/damaged_job_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/diagnostics.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

// "20250314T101500Z".
std::string utc_text(std::uint64_t now) {
  const std::time_t seconds = static_cast<std::time_t>(now);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// A second name for the file as it is, or the entry itself moved when it
// is not a plain file; a name taken already gets a number after it.
std::optional<fs::path> keep_copy(const fs::path& file, std::uint64_t now) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  const std::string base = file.string() + ".damaged-" + utc_text(now);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path copy = attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
    const int kept = S_ISREG(info.st_mode) ? ::link(file.c_str(), copy.c_str())
                                           : ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE);
    if (kept == 0) return copy;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<DamagedJobFile> set_aside_damaged_job_files(const fs::path& data_dir, const std::vector<JobFileDamage>& damage,
                                                        std::uint64_t now, bool diagnostic_logs) {
  std::vector<DamagedJobFile> told;
  for (const JobFileDamage& found : damage) {
    DamagedJobFile file{found.missing ? "JOB_FILE_MISSING" : "JOB_FILE_DAMAGED", found.file, found.lost, std::nullopt};
    if (!found.missing) file.copy = keep_copy(found.file, now);
    std::string detail = file.file.string() + " lost_records=" + std::to_string(file.lost_records);
    if (!found.missing) detail += " copy=" + (file.copy ? file.copy->string() : std::string("none"));
    const std::string line = file.code + " " + detail + "\n";
    std::fputs(line.c_str(), stderr);
    if (diagnostic_logs) append_diagnostic_event(data_dir, now, "job_file_damaged", {}, {}, file.code, detail);
    told.push_back(std::move(file));
  }
  std::fflush(stderr);
  return told;
}

json::Value damaged_job_files_value(const std::vector<DamagedJobFile>& files) {
  json::Array list;
  for (const DamagedJobFile& file : files) {
    json::Object item;
    item.emplace("code", file.code);
    item.emplace("file", file.file.string());
    item.emplace("lost_records", file.lost_records);
    item.emplace("copy", file.copy ? json::Value(file.copy->string()) : json::Value(nullptr));
    list.emplace_back(std::move(item));
  }
  return json::Value(std::move(list));
}

}  // namespace tavrin::server
