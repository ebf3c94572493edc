/*
 * Keeps evidence of job files that a start could not read and bounds how much of it piles up. For
 * each reported damage a second entry is made beside the file, and the loss is told on standard
 * error and, if asked, in the diagnostic log. Only when this call made a copy is the data
 * directory scanned and older copies past the bounds removed. Nothing but the copies' names links
 * one start to the next: their time and number are parsed back out to sort them newest first.
 */
#include "ai-server/jobs/damaged_job_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/diagnostics.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

// "20250314T101500Z": 16 characters.
constexpr std::size_t utc_text_size = 16;
// The fields are fixed in width and run from year to second, so comparing two of these as text
// compares their times; damaged_copies sorts by that.
std::string utc_text(std::uint64_t now) {
  const std::time_t seconds = static_cast<std::time_t>(now);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

// What a copy's name holds after the file's name, before the time it was made.
constexpr std::string_view copy_mark = ".damaged-";

// A second name for the file as it is, or the entry itself moved when it
// is not a plain file; a name taken already gets a number after it.
std::optional<fs::path> keep_copy(const fs::path& file, std::uint64_t now) {
  // lstat looks at the entry itself, so a symbolic link is not followed and takes the rename
  // branch below.
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
  const std::string base = file.string() + std::string(copy_mark) + utc_text(now);
  // The first try uses the bare name and later ones end in -1 to -99. Only a name already taken
  // leads to another try; any other error ends without a copy.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path copy = attempt == 0 ? fs::path(base) : fs::path(base + "-" + std::to_string(attempt));
    // A hard link shares the file's data, so the copy stays as found only while the original is
    // replaced rather than rewritten in place. link fails with EEXIST on a taken name, and
    // RENAME_NOREPLACE makes the rename do the same, so an earlier copy is not overwritten.
    const int kept = S_ISREG(info.st_mode) ? ::link(file.c_str(), copy.c_str())
                                           : ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, copy.c_str(), RENAME_NOREPLACE);
    if (kept == 0) return copy;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// A copy of a damaged job file in the data directory: its name, when it was
// made (the UTC time and the number after it, as its name has them) and the
// bytes it holds.
struct DamagedCopy {
  std::string name;
  std::string made;
  std::uint64_t number = 0;
  std::uint64_t bytes = 0;
};

std::uint64_t bytes_under(const fs::path& entry) {
  std::error_code failed;
  // is_directory follows links, so links are ruled out first; otherwise the walk would start in
  // the directory a link points to.
  if (fs::is_symlink(entry, failed) || !fs::is_directory(entry, failed)) {
    const auto size = fs::file_size(entry, failed);
    return failed ? 0 : size;
  }
  std::uint64_t bytes = 0;
  for (fs::recursive_directory_iterator walk(entry, failed), end; !failed && walk != end; walk.increment(failed))
    if (walk->is_regular_file(failed)) bytes += walk->file_size(failed);
  return bytes;
}

// Every job file's copy beside it, newest first.
std::vector<DamagedCopy> damaged_copies(const fs::path& data_dir) {
  std::vector<DamagedCopy> copies;
  std::error_code failed;
  // A directory that cannot be listed, or an error part way, ends the scan with what was found so
  // far.
  for (fs::directory_iterator entries(data_dir, failed), end; !failed && entries != end; entries.increment(failed)) {
    const std::string name = entries->path().filename().string();
    const auto mark = name.find(copy_mark);
    if (!name.starts_with("jobs.") || mark == std::string::npos) continue;
    const std::string made = name.substr(mark + copy_mark.size(), utc_text_size);
    std::uint64_t number = 0;
    // "jobs.x.damaged-20250314T101500Z-2" gives number 3, and the same name without "-2" gives 0,
    // so a later copy of the same second counts as newer.
    if (const auto after = mark + copy_mark.size() + utc_text_size; name.size() > after + 1 && name[after] == '-')
      number = std::strtoull(name.c_str() + after + 1, nullptr, 10) + 1;
    copies.push_back(DamagedCopy{name, made, number, bytes_under(entries->path())});
  }
  std::sort(copies.begin(), copies.end(), [](const DamagedCopy& a, const DamagedCopy& b) {
    // Later time first, then the higher number; the name decides last, so that files copied in the
    // same second still have a fixed order.
    return a.made != b.made ? a.made > b.made : a.number != b.number ? a.number > b.number : a.name < b.name;
  });
  return copies;
}

std::string names(const std::vector<std::string>& listed) {
  std::string text;
  for (const std::string& name : listed) text += (text.empty() ? "" : ",") + name;
  return text.empty() ? "none" : text;
}

// The copies within the bounds stay, those this start made among them; the
// others go. What stayed and went, told when earlier copies were there.
void bound_damaged_copies(const fs::path& data_dir, const std::vector<fs::path>& made_now, std::uint64_t now,
                          bool diagnostic_logs, DamagedCopyBounds bounds) {
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
  std::uint64_t bytes = 0;
  for (const DamagedCopy& copy : damaged_copies(data_dir)) {
    const bool made = std::any_of(made_now.begin(), made_now.end(),
                                  [&](const fs::path& path) { return path.filename() == copy.name; });
    // A copy made now stays whatever its size, but its bytes use up the budget for the older ones.
    // With 64 MiB allowed, a new copy of 60 MiB and older ones of 10 and 3 MiB, the 10 goes (70 is
    // over) and the 3 stays (63 fits): a copy too large is passed over and the walk goes on.
    if (made || (kept.size() < bounds.copies && bytes + copy.bytes <= bounds.bytes)) {
      kept.push_back(copy.name);
      bytes += copy.bytes;
      continue;
    }
    std::error_code failed;
    fs::remove_all(data_dir / copy.name, failed);
    // Something of a copy that could not be removed may still be there, so it is told as kept and
    // takes a place in the count.
    if (failed) kept.push_back(copy.name);
    else dropped.push_back(copy.name);
  }
  if (kept.size() == made_now.size() && dropped.empty()) return;
  const std::string detail = "kept=" + names(kept) + " dropped=" + names(dropped);
  std::fputs(("JOB_FILE_COPIES " + detail + "\n").c_str(), stderr);
  if (diagnostic_logs) append_diagnostic_event(data_dir, now, "job_file_copies", {}, {}, {}, detail);
}

}  // namespace

std::vector<DamagedJobFile> set_aside_damaged_job_files(const fs::path& data_dir,
                                                        const std::vector<JobFileDamage>& damage, std::uint64_t now,
                                                        bool diagnostic_logs, DamagedCopyBounds bounds) {
  std::vector<DamagedJobFile> told;
  for (const JobFileDamage& found : damage) {
    DamagedJobFile file{found.missing ? "JOB_FILE_MISSING" : "JOB_FILE_DAMAGED", found.file, found.lost, std::nullopt};
    // A copy that could not be kept does not stop the work: the entry stays empty, the line says
    // "copy=none" and the next file follows.
    if (!found.missing) file.copy = keep_copy(found.file, now);
    std::string detail = file.file.string() + " lost_records=" + std::to_string(file.lost_records);
    if (!found.missing) detail += " copy=" + (file.copy ? file.copy->string() : std::string("none"));
    const std::string line = file.code + " " + detail + "\n";
    std::fputs(line.c_str(), stderr);
    if (diagnostic_logs) append_diagnostic_event(data_dir, now, "job_file_damaged", {}, {}, file.code, detail);
    told.push_back(std::move(file));
  }
  // The bounds are applied after the loop, when all of this call's copies are known; applied file
  // by file, they could drop one made a moment before.
  std::vector<fs::path> made_now;
  for (const DamagedJobFile& file : told)
    if (file.copy) made_now.push_back(*file.copy);
  if (!made_now.empty()) bound_damaged_copies(data_dir, made_now, now, diagnostic_logs, bounds);
  std::fflush(stderr);
  return told;
}

// Keeps the order of `files`; no damage gives an empty array, not null.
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
