#pragma once
// A state file opened as itself: never through a symbolic link, never a
// folder or device, never a file that another name also reaches (a hard
// link planted elsewhere would see, or steer, what is read).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "ai-platform/process_launcher.hpp"

namespace tavrin::platform {

struct PlainFile {
  UniqueFd fd;
  std::uint64_t size = 0;  // as the open file reports it
};

// Opened for reading without following a final symbolic link (ELOOP); the
// open file must be a regular file (EISDIR for a folder, EINVAL for anything
// else) with exactly one hard link (EMLINK).
std::expected<PlainFile, std::error_code> open_plain_file(const std::filesystem::path& file);

// What a refusal of open_plain_file means: UPDATE_FILE_UNSAFE for a folder, a
// link or a file of another kind, UPDATE_FILE_LINKED for a second hard link.
// Nothing for a failure of the system itself.
std::optional<std::string_view> plain_file_refusal(std::error_code error);

// What follows in the open file, up to `limit` bytes: a file that grew past
// what it reported is never read beyond the limit.
std::expected<std::string, std::error_code> read_at_most(const UniqueFd& fd, std::size_t limit);

// An open file's bytes mapped read-only, in place of a copy: for the large
// state files read at start, whose copy touched as many fresh pages as the
// file has, each a page fault (and those are dear on a virtual machine). The
// file must not be cut short while mapped: state files are replaced by a
// rename, never truncated in place.
class MappedBytes {
 public:
  MappedBytes() = default;
  // The whole file, at the size it has now.
  static std::expected<MappedBytes, std::error_code> map(const UniqueFd& fd);
  MappedBytes(MappedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedBytes& operator=(MappedBytes&& other) noexcept;
  MappedBytes(const MappedBytes&) = delete;
  MappedBytes& operator=(const MappedBytes&) = delete;
  ~MappedBytes();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tavrin::platform
