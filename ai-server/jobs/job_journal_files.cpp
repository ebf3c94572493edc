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

// A segment's bytes, or none for an entry of a segment's name that is not a
// plain file (a folder, a link): no segment this server wrote.
Result<std::optional<platform::MappedBytes>> map_segment(const fs::path& file) {
  // Not blocking: a pipe of that name must not hold the start.
  const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return std::optional<platform::MappedBytes>();
    return std::unexpected(storage_io_error(platform::last_error()));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(storage_io_error(platform::last_error()));
  if (!S_ISREG(info.st_mode)) return std::optional<platform::MappedBytes>();
  auto mapped = platform::MappedBytes::map(fd);
  if (!mapped) return std::unexpected(storage_io_error(mapped.error()));
  return std::optional<platform::MappedBytes>(std::move(*mapped));
}

// Applies the segments numbered above `after` and up to `through` to the
// records. With `mark` (a start's reading), the segments from the lowest
// there to the one the mark names are looked for, each missing one and
// each one that does not read told in `damage`, and the lines are judged
// against the last one the mark says was written.
struct Replayed {
  std::uint64_t through = 0;  // the highest segment looked at, `after` when none
  std::uint64_t last_line = 0;
};
Result<Replayed> replay_job_journal(const fs::path& data_dir, std::vector<KeptJobRecord>& records, std::uint64_t after,
                                    std::optional<std::uint64_t> through, std::optional<std::uint64_t> folded,
                                    const std::optional<JobJournalMark>& mark, std::vector<JobFileDamage>* damage) {
  std::vector<std::uint64_t> listed = listed_segments(data_dir, false);
  std::erase_if(listed, [&](std::uint64_t number) { return number <= after || (through && number > *through); });
  // With a mark, the numbers missing between those there and the mark's
  // segment too: a segment is begun one number after the last.
  std::vector<std::uint64_t> numbers = listed;
  if (mark && mark->segment > after && (!through || mark->segment <= *through)) {
    std::vector<std::uint64_t> known = listed;
    if (!std::binary_search(known.begin(), known.end(), mark->segment))
      known.insert(std::lower_bound(known.begin(), known.end(), mark->segment), mark->segment);
    numbers.clear();
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (i > 0 && known[i] - known[i - 1] <= 64)
        for (std::uint64_t between = known[i - 1] + 1; between < known[i]; ++between) numbers.push_back(between);
      numbers.push_back(known[i]);
    }
  }
  if (numbers.empty()) return Replayed{after, std::max(folded.value_or(0), mark ? mark->written : 0)};
  JobJournalReplay replay(std::move(records), folded);
  std::vector<platform::MappedBytes> held;  // until the records are taken
  for (const std::uint64_t number : numbers) {
    const fs::path file = data_dir / segment_name(number);
    if (!std::binary_search(listed.begin(), listed.end(), number)) {
      replay.missing();
      continue;
    }
    auto bytes = map_segment(file);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) {
      replay.missing();
      continue;
    }
    replay.apply((*bytes)->bytes());
    held.push_back(std::move(**bytes));
  }
  const std::vector<SegmentVerdict> verdicts = replay.finish(mark ? mark->written : 0);
  if (damage) {
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (!verdicts[i].damaged) continue;
      const fs::path file = data_dir / segment_name(numbers[i]);
      std::error_code error;
      const bool there = fs::exists(fs::symlink_status(file, error));
      damage->push_back(JobFileDamage{file, verdicts[i].lost, !there});
    }
  }
  const std::uint64_t last = replay.last_line();
  records = std::move(replay).take();
  return Replayed{numbers.back(), std::max(last, mark ? mark->written : 0)};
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
JobListReading read_jobs_file_records(std::string_view text, std::vector<KeptJobRecord>& records) {
  records.reserve(std::min(count_job_list_elements(text), job_record_limit + 1));
  populate_for_writing(records.data(), records.capacity() * sizeof(KeptJobRecord));
  return read_job_list(text, records);
}

// jobs.json against the mark: the number of records it should hold, as the
// mark's description nearest to what it holds says.
struct JobsFileJudgement {
  bool damaged = false;
  std::uint64_t lost = 0;
  std::optional<std::uint64_t> folded;  // the last line it holds, when known
};
JobsFileJudgement judge_jobs_file(bool present, const JobListReading& reading, std::uint64_t count,
                                  const std::optional<JobJournalMark>& mark) {
  JobsFileJudgement judgement;
  judgement.damaged = present && !reading.whole;
  judgement.lost = reading.unread;
  if (!mark) return judgement;
  const bool is_current = present && reading.whole && count == mark->records;
  const bool is_next = present && reading.whole && mark->next_records && count == *mark->next_records;
  if (is_current || is_next) {
    judgement.folded = is_current ? mark->folded : *mark->next_folded;
    return judgement;
  }
  judgement.damaged = true;
  // The description nearest to what was read: lost is what it holds more.
  std::uint64_t expected = mark->records;
  if (mark->next_records && (*mark->next_records > count ? *mark->next_records - count : count - *mark->next_records) <
                                (expected > count ? expected - count : count - expected))
    expected = *mark->next_records;
  judgement.lost = std::max(judgement.lost, expected > count ? expected - count : 0);
  // Without a fold under way the lines it should hold are known all the same.
  if (!mark->next_records) judgement.folded = mark->folded;
  return judgement;
}

}  // namespace

std::vector<std::uint64_t> job_journal_segments(const fs::path& data_dir) { return listed_segments(data_dir, true); }

std::uint64_t next_job_journal_segment(const fs::path& data_dir) {
  const auto numbers = listed_segments(data_dir, false);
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

Result<void> write_job_journal_mark(const fs::path& data_dir, const std::optional<JobJournalMark>& mark) {
  if (mark) return write_state_bytes(data_dir, job_journal_mark_name, job_journal_mark_text(*mark));
  if (::unlink((data_dir / job_journal_mark_name).c_str()) != 0 && errno != ENOENT)
    return std::unexpected(storage_io_error(platform::last_error()));
  return {};
}

Result<void> read_kept_job_records(const fs::path& data_dir, KeptJobRecords& kept, std::optional<std::uint64_t> through) {
  // A fold reads what a start read before it, and judges nothing.
  const bool judged = !through;
  if (judged) {
    auto marked = read_state_bytes(data_dir, job_journal_mark_name);
    if (!marked) return std::unexpected(marked.error());
    if (*marked) {
      kept.mark = read_job_journal_mark(**marked);
      if (!kept.mark) kept.damage.push_back(JobFileDamage{data_dir / job_journal_mark_name, 0, false});
    }
  }
  auto bytes = map_state_bytes(data_dir, "jobs.json");
  if (!bytes) return std::unexpected(bytes.error());
  JobListReading reading{true, 0};
  if (*bytes) {
    reading = read_jobs_file_records((*bytes)->bytes(), kept.records);
    kept.file = std::move(**bytes);
  }
  const JobsFileJudgement judgement = judge_jobs_file(bytes->has_value(), reading, kept.records.size(), kept.mark);
  if (judged && judgement.damaged)
    kept.damage.push_back(JobFileDamage{data_dir / "jobs.json", judgement.lost, !bytes->has_value()});
  if (!judgement.damaged) kept.folded = judgement.folded;
  auto replayed = replay_job_journal(data_dir, kept.records, 0, through, judgement.folded, kept.mark,
                                     judged ? &kept.damage : nullptr);
  if (!replayed) return std::unexpected(replayed.error());
  kept.journal_through = replayed->through;
  kept.last_line = replayed->last_line;
  return {};
}

Result<Folded> fold_job_journal(const fs::path& data_dir, std::uint64_t through, std::uint64_t written,
                                const std::optional<StartRestoration>& restoration, const FoldSteps& steps) {
  // What a start would read, so that jobs.json is never ahead of the
  // segments it holds: a stop before they go reads the same records again.
  KeptJobRecords kept;
  if (auto read = read_kept_job_records(data_dir, kept, restoration ? restoration->through : through); !read)
    return std::unexpected(read.error());
  if (restoration) {
    for (KeptJobRecord& record : kept.records) restore_kept_record(record, restoration->now);
    auto later = replay_job_journal(data_dir, kept.records, restoration->through, through, kept.last_line, std::nullopt,
                                    nullptr);
    if (!later) return std::unexpected(later.error());
    kept.last_line = later->last_line;
  }
  kept.file = {};
  Folded folded{0, kept.records.size(), std::max(kept.last_line, written)};
  if (steps.replacing) steps.replacing(folded.records, folded.folded);
  auto bytes = write_jobs_records(data_dir, kept.records);
  if (!bytes) return std::unexpected(bytes.error());
  folded.bytes = *bytes;
  if (steps.replaced) steps.replaced(folded.records, folded.folded);
  if (auto removed = remove_job_journal(data_dir, through); !removed) return std::unexpected(removed.error());
  return folded;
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
