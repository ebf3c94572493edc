#include "ai-server/jobs/job_journal_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

std::string segment_name(std::uint64_t number) { return std::string(job_journal_prefix) + std::to_string(number); }

// The number of a segment's name; none for any other name.
std::optional<std::uint64_t> segment_number(std::string_view name) {
  if (!name.starts_with(job_journal_prefix)) return std::nullopt;
  const std::string_view digits = name.substr(job_journal_prefix.size());
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || digits.front() == '0')
    return std::nullopt;
  return number;
}

}  // namespace

std::vector<std::uint64_t> job_journal_segments(const fs::path& data_dir) {
  std::vector<std::uint64_t> numbers;
  DIR* listing = ::opendir(data_dir.c_str());
  if (listing == nullptr) return numbers;
  // A segment is a plain file: anything else of the name is not one of ours.
  const auto plain = [&](const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
    struct stat info {};
    return ::fstatat(::dirfd(listing), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
  };
  while (const dirent* entry = ::readdir(listing))
    if (auto number = segment_number(entry->d_name); number && plain(*entry)) numbers.push_back(*number);
  ::closedir(listing);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::uint64_t next_job_journal_segment(const fs::path& data_dir) {
  const auto numbers = job_journal_segments(data_dir);
  return numbers.empty() ? 1 : numbers.back() + 1;
}

Result<platform::UniqueFd> open_job_journal_segment(const fs::path& data_dir, std::uint64_t number) {
  const fs::path path = data_dir / segment_name(number);
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(storage_io_error(platform::last_error()));
  // The umask must not loosen or tighten a state file's mode.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(storage_io_error(platform::last_error()));
  if (auto synced = platform::sync_folder(data_dir); !synced) return std::unexpected(storage_io_error(synced.error()));
  return fd;
}

Result<void> remove_job_journal(const fs::path& data_dir, std::uint64_t through) {
  bool removed = false;
  for (const std::uint64_t number : job_journal_segments(data_dir)) {
    if (number > through) break;
    if (::unlink((data_dir / segment_name(number)).c_str()) != 0 && errno != ENOENT)
      return std::unexpected(storage_io_error(platform::last_error()));
    removed = true;
  }
  if (!removed) return {};
  if (auto synced = platform::sync_folder(data_dir); !synced) return std::unexpected(storage_io_error(synced.error()));
  return {};
}

Result<std::vector<std::uint64_t>> replay_job_journal(const fs::path& data_dir, std::vector<Metadata>& records) {
  std::vector<std::uint64_t> segments = job_journal_segments(data_dir);
  if (segments.empty()) return segments;
  JobJournalReplay replay(std::move(records));
  for (const std::uint64_t number : segments) {
    auto text = read_state_bytes(data_dir, segment_name(number));
    if (!text) return std::unexpected(text.error());
    // A tail cut short is the end of a write that never finished: nothing
    // after it was ever acknowledged.
    if (*text) replay.apply(**text);
  }
  records = std::move(replay).take();
  return segments;
}

Result<std::vector<Metadata>> read_job_records(const fs::path& data_dir) {
  std::vector<Metadata> records;
  auto bytes = map_state_bytes(data_dir, "jobs.json");
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes) {
    auto parsed = parse_job_list((*bytes)->bytes());
    if (!parsed) return std::unexpected(storage_corrupt_error());
    records = std::move(*parsed);
  }
  if (auto replayed = replay_job_journal(data_dir, records); !replayed) return std::unexpected(replayed.error());
  return records;
}

Result<std::uint64_t> write_jobs_records(const fs::path& data_dir, const std::vector<Metadata>& records) {
  std::uint64_t size = 0;
  auto written = platform::write_file_atomically(data_dir / "jobs.json", [&](const auto& put) {
    emit_jobs_file(records.size(), [&records](std::size_t i) -> const Metadata& { return records[i]; },
                   [&](std::string_view piece) {
                     size += piece.size();
                     return put(piece);
                   });
  });
  if (!written) return std::unexpected(storage_io_error(written.error()));
  return size;
}

std::uint64_t jobs_file_size(const fs::path& data_dir) {
  struct stat info {};
  if (::stat((data_dir / "jobs.json").c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace tavrin::server
