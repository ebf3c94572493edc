/*
 * Appends journal bytes durably to the current segment and keeps disk space allocated past its end
 * for lines promised to jobs. The file is opened by the first append or request for room, and its
 * size, allocated end and sum of promises then decide when more space is needed. Moving to the
 * next segment carries the promises over, since they belong to jobs and not to a file. Nothing
 * here locks, so calls must not overlap.
 */
#include "ai-server/jobs/job_journal_segment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-server/jobs/job_journal_files.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

// Room is set aside in steps of this much, so that most writes take none.
constexpr std::uint64_t room_step = 64 * 1024;

}  // namespace

void JournalSegment::begin(fs::path data_dir, std::uint64_t number) {
  data_dir_ = std::move(data_dir);
  number_ = number;
}

fs::path JournalSegment::path() const { return job_journal_segment_path(data_dir_, number_); }

std::expected<void, JournalWriteFailure> JournalSegment::open() {
  if (fd_) return {};
  auto opened = open_job_journal_segment(data_dir_, number_);
  if (!opened) return std::unexpected(JournalWriteFailure{storage_io_error(opened.error()), false, path(), opened.error()});
  fd_ = std::move(*opened);
  struct stat info {};
  // A segment that already holds bytes counts from its real end, since append cuts back to this
  // size after a failed write.
  size_ = ::fstat(fd_.get(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  allocated_ = size_;
  return {};
}

std::optional<std::error_code> JournalSegment::make_room(std::uint64_t bytes) {
  if (room_aside_ == RoomAside::unsupported) return std::nullopt;
  if (auto opened = open(); !opened) return opened.error().cause;
  const std::uint64_t need = size_ + bytes + promised_;
  if (need <= allocated_) return std::nullopt;
  // Rounded up to a whole step: with size 1000, 500 more bytes and 2000 promised, 3500 are needed
  // and the allocation ends at 65536.
  const std::uint64_t end = (need + room_step - 1) / room_step * room_step;
  if (::fallocate(fd_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(allocated_),
                  static_cast<off_t>(end - allocated_)) == 0) {
    allocated_ = end;
    return std::nullopt;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) return platform::last_error();
  // Stays so for the object's life: later calls return at once and lines are written without room.
  room_aside_ = RoomAside::unsupported;
  return std::nullopt;
}

void JournalSegment::promise(const std::string& id, std::uint64_t bytes) {
  // A repeated id keeps its first amount, so the sum matches the map and release subtracts exactly
  // what was added.
  if (promises_.emplace(id, bytes).second) promised_ += bytes;
}

void JournalSegment::release(const std::string& id) {
  auto promise = promises_.find(id);
  if (promise == promises_.end()) return;
  promised_ -= promise->second;
  promises_.erase(promise);
}

void JournalSegment::leave() {
  struct stat info {};
  // Measured from the file, not from size_: after a failed cut the file may be longer, and a hole
  // begun at size_ would zero bytes it holds.
  if (fd_ && ::fstat(fd_.get(), &info) == 0 && allocated_ > static_cast<std::uint64_t>(info.st_size))
    (void)::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, info.st_size,
                      static_cast<off_t>(allocated_ - static_cast<std::uint64_t>(info.st_size)));
  fd_.reset();
  allocated_ = 0;
}

std::expected<void, JournalWriteFailure> JournalSegment::append(std::string_view bytes) {
  if (auto opened = open(); !opened) return opened;
  auto written = platform::write_all(fd_.get(), bytes);
  if (written && ::fdatasync(fd_.get()) != 0) written = std::unexpected(platform::last_error());
  if (written) {
    size_ += bytes.size();
    allocated_ = std::max(allocated_, size_);
    return {};
  }
  // What did reach the file is taken back, so that nothing of these bytes
  // is ever read. Where that cannot be done, a start may read them.
  JournalWriteFailure failure{storage_io_error(written.error()), false, path(), written.error()};
  struct stat info {};
  const bool untouched = ::fstat(fd_.get(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) == size_;
  if (!untouched) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0 || ::fdatasync(fd_.get()) != 0) {
      // With the descriptor closed and the number raised, the next append opens a new segment and
      // reads its size afresh; the failure already holds the old path.
      leave();
      ++number_;
      failure.in_doubt = true;
    } else {
      allocated_ = size_;  // a cut takes the room past the end with it
    }
  }
  return std::unexpected(failure);
}

bool JournalSegment::begin_next() {
  // Made before the current segment is left, so that a failure here leaves appends going where
  // they went.
  auto next = open_job_journal_segment(data_dir_, number_ + 1);
  if (!next) return false;
  std::uint64_t room = 0;
  if (room_aside_ == RoomAside::kept && promised_ > 0) {
    // One step beyond the promises: 10000 promised bytes set aside 75536.
    room = promised_ + room_step;
    if (::fallocate(next->get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(room)) != 0) {
      // Without room for the jobs' later lines the fold waits; a file
      // system that cannot set room aside at all folds without.
      if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EFBIG) {
        next->reset();
        ::unlink(job_journal_segment_path(data_dir_, number_ + 1).c_str());
        return false;
      }
      room_aside_ = RoomAside::unsupported;
      room = 0;
    }
  }
  leave();
  fd_ = std::move(*next);
  ++number_;
  size_ = 0;
  allocated_ = room;
  return true;
}

}  // namespace tavrin::server
