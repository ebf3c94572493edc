#include "ai-server/jobs/job_journal_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-core/json/record.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/jobs/jobs.hpp"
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

// The numbers of the entries named as segments, rising; with `plain_only`
// those that are plain files alone.
std::vector<std::uint64_t> listed_segments(const fs::path& data_dir, bool plain_only) {
  std::vector<std::uint64_t> numbers;
  DIR* listing = ::opendir(data_dir.c_str());
  if (listing == nullptr) return numbers;
  const auto plain = [&](const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
    struct stat info {};
    return ::fstatat(::dirfd(listing), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
  };
  while (const dirent* entry = ::readdir(listing))
    if (auto number = segment_number(entry->d_name); number && (!plain_only || plain(*entry))) numbers.push_back(*number);
  ::closedir(listing);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// A segment's bytes. An entry of a segment's name that is not a plain file
// (a folder, a link) is no segment this server wrote: STORAGE_CORRUPT.
Result<platform::MappedBytes> map_segment(const fs::path& file) {
  // Not blocking: a pipe of that name must not hold the start.
  const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(storage_corrupt_error());
    return std::unexpected(storage_io_error(platform::last_error()));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(storage_io_error(platform::last_error()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(storage_corrupt_error());
  auto mapped = platform::MappedBytes::map(fd);
  if (!mapped) return std::unexpected(storage_io_error(mapped.error()));
  return std::move(*mapped);
}

// Applies the segments numbered above `after` and up to `through` to the
// records; the number of the last one applied, `after` when none was.
Result<std::uint64_t> replay_job_journal(const fs::path& data_dir, std::vector<KeptJobRecord>& records, std::uint64_t after,
                                         std::optional<std::uint64_t> through, fs::path& damaged) {
  std::vector<std::uint64_t> segments = listed_segments(data_dir, false);
  std::erase_if(segments, [&](std::uint64_t number) { return number <= after || (through && number > *through); });
  if (segments.empty()) return after;
  JobJournalReplay replay(std::move(records));
  for (const std::uint64_t number : segments) {
    const fs::path file = data_dir / segment_name(number);
    auto bytes = map_segment(file);
    if (!bytes) {
      if (bytes.error() == storage_corrupt_error()) damaged = file;
      return std::unexpected(bytes.error());
    }
    // A segment's torn tail is the end of a write that never finished, and
    // nothing of it was acknowledged; any other line that does not read is
    // damage to what was.
    if (replay.apply(bytes->bytes()) == JournalEnd::damaged) {
      damaged = file;
      return std::unexpected(storage_corrupt_error());
    }
  }
  records = std::move(replay).take();
  return segments.back();
}

// Faults in the pages of fresh memory about to be written, in one call: one
// fault a page took twice as long for the job table's 900 KiB (227 pages).
// Where the call fails the pages fault one at a time, as they would anyway.
void populate_for_writing(void* start, std::size_t size) {
  if (size == 0) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(start) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(start) + size + page - 1) & ~(page - 1);
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// The records of jobs.json, counted first so that the list is made once at its size.
bool read_job_list(std::string_view text, std::vector<KeptJobRecord>& records) {
  json::ReadOptions counting;
  counting.unbounded_skips = true;
  json::Cursor counter(text, counting);
  std::size_t count = 0;
  if (counter.begin_array())
    while (counter.next_element(count == 0) > 0 && counter.skip_value()) ++count;
  records.reserve(std::min(count, job_record_limit + 1));
  populate_for_writing(records.data(), records.capacity() * sizeof(KeptJobRecord));
  json::Cursor cursor(text);
  if (!cursor.begin_array()) return false;
  for (bool first = true;; first = false) {
    const int next = cursor.next_element(first);
    if (next < 0) return false;
    if (next == 0) break;
    KeptJobRecord& record = records.emplace_back();
    if (!json::Codec<KeptJobRecord>::read(cursor, record)) return false;
  }
  return cursor.expect_end();
}

}  // namespace

std::vector<std::uint64_t> job_journal_segments(const fs::path& data_dir) { return listed_segments(data_dir, true); }

std::uint64_t next_job_journal_segment(const fs::path& data_dir) {
  const auto numbers = job_journal_segments(data_dir);
  return numbers.empty() ? 1 : numbers.back() + 1;
}

std::uint64_t job_journal_size(const fs::path& data_dir) {
  std::uint64_t bytes = 0;
  for (const std::uint64_t number : job_journal_segments(data_dir)) {
    struct stat info {};
    if (::stat((data_dir / segment_name(number)).c_str(), &info) == 0) bytes += static_cast<std::uint64_t>(info.st_size);
  }
  return bytes;
}

fs::path job_journal_segment_path(const fs::path& data_dir, std::uint64_t number) {
  return data_dir / segment_name(number);
}

std::expected<platform::UniqueFd, std::error_code> open_job_journal_segment(const fs::path& data_dir,
                                                                           std::uint64_t number) {
  const fs::path path = job_journal_segment_path(data_dir, number);
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(platform::last_error());
  // The umask must not loosen or tighten a state file's mode.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(platform::last_error());
  if (auto synced = platform::sync_folder(data_dir); !synced) return std::unexpected(synced.error());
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

Result<void> read_kept_job_records(const fs::path& data_dir, KeptJobRecords& kept, std::optional<std::uint64_t> through) {
  auto bytes = map_state_bytes(data_dir, "jobs.json");
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes) {
    if (!read_job_list((*bytes)->bytes(), kept.records)) {
      kept.damaged = data_dir / "jobs.json";
      return std::unexpected(storage_corrupt_error());
    }
    kept.file = std::move(**bytes);
  }
  auto last = replay_job_journal(data_dir, kept.records, 0, through, kept.damaged);
  if (!last) return std::unexpected(last.error());
  kept.journal_through = *last;
  return {};
}

Result<std::uint64_t> fold_job_journal(const fs::path& data_dir, std::uint64_t through,
                                       const std::optional<StartRestoration>& restoration,
                                       const std::function<void()>& written) {
  // What a start would read, so that jobs.json is never ahead of the
  // segments it holds: a stop before they go reads the same records again.
  KeptJobRecords kept;
  if (auto read = read_kept_job_records(data_dir, kept, restoration ? restoration->through : through); !read)
    return std::unexpected(read.error());
  if (restoration) {
    for (KeptJobRecord& record : kept.records) restore_kept_record(record, restoration->now);
    auto later = replay_job_journal(data_dir, kept.records, restoration->through, through, kept.damaged);
    if (!later) return std::unexpected(later.error());
  }
  kept.file = {};
  auto bytes = write_jobs_records(data_dir, kept.records);
  if (!bytes) return std::unexpected(bytes.error());
  if (written) written();
  if (auto removed = remove_job_journal(data_dir, through); !removed) return std::unexpected(removed.error());
  return *bytes;
}

Result<std::uint64_t> write_jobs_records(const fs::path& data_dir, const std::vector<KeptJobRecord>& records) {
  std::uint64_t size = 0;
  auto written = platform::write_file_atomically(data_dir / "jobs.json", [&](const auto& put) {
    emit_jobs_file(records.size(), [&records](std::size_t i) -> const KeptJobRecord& { return records[i]; },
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
