#pragma once
// The journal segment the job file's writer appends to, and the room set
// aside in it (space preallocated past its end, never counted in its size)
// for the lines that admitted jobs are yet to write, so that a full disk
// still takes the end of every job whose record it holds. The writer
// thread's alone.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "ai-core/api_error.hpp"
#include "ai-platform/unique_fd.hpp"

namespace tavrin::server {

// A write of the journal that failed. In doubt: its bytes could not be
// taken back from the segment, so that a start may read them.
struct JournalWriteFailure {
  ApiError error;
  bool in_doubt = false;
  // What failed, for the error output and the diagnostic log.
  std::filesystem::path file;
  std::error_code cause;
};

class JournalSegment {
 public:
  // Whether the file system sets room aside at all; one that does not has
  // its lines written as they come.
  enum class RoomAside { kept, unsupported };

  // Segment `number` of the data directory, opened at its first write.
  void begin(std::filesystem::path data_dir, std::uint64_t number);

  std::uint64_t number() const noexcept { return number_; }
  std::filesystem::path path() const;

  // Appends the bytes and makes them durable. On failure what reached the
  // file is taken back; a segment that cannot be cut back takes no more
  // lines: it is left, the next one begun, and the failure is in doubt.
  std::expected<void, JournalWriteFailure> append(std::string_view bytes);
  // Room for `bytes` more beside what is promised: nothing, or the
  // system's error where it cannot be set aside.
  std::optional<std::error_code> make_room(std::uint64_t bytes);

  // The room kept for the later lines of an admitted job, until it ends.
  bool promised(const std::string& id) const { return promises_.contains(id); }
  void promise(const std::string& id, std::uint64_t bytes);
  void release(const std::string& id);

  // For a fold: the lines from now on go into the next segment, which holds
  // the room promised before the fold names it. False, and nothing
  // changed, where it cannot be made.
  bool begin_next();
  // The room set aside past its end goes back to the disk; its end is what
  // the file holds, a write that could not be taken back included.
  void leave();

 private:
  std::expected<void, JournalWriteFailure> open();

  std::filesystem::path data_dir_;
  std::uint64_t number_ = 0;
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
  // The room set aside past its end, and how much of it the lines of
  // admitted jobs may still take.
  std::uint64_t allocated_ = 0;
  std::uint64_t promised_ = 0;
  std::unordered_map<std::string, std::uint64_t> promises_;
  RoomAside room_aside_ = RoomAside::kept;
};

}  // namespace tavrin::server
