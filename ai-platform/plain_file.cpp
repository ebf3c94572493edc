/*
 * Opens files by descriptor and judges the opened file rather than its name, then hands over its
 * bytes as a copy or as a mapping. read_at_most goes on from the descriptor's current offset and
 * moves it, while MappedBytes::map starts at byte 0 whatever was read before. Failures travel as
 * std::error_code, which plain_file_refusal sorts into refused files and system failures.
 */
#include "ai-platform/plain_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ai-platform/last_error.hpp"

namespace tavrin::platform {

std::expected<PlainFile, std::error_code> open_plain_file(const std::filesystem::path& file) {
  // Non-blocking, so that a FIFO in the file's place cannot hold the open.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(last_error());
  struct stat info {};
  // Asked of the descriptor, so the checks below hold for the file that will be read even if the
  // path is renamed meanwhile.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A count of 0, a file unlinked since the open, is refused here too.
  if (info.st_nlink != 1) return std::unexpected(std::make_error_code(std::errc::too_many_links));
  return PlainFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

std::optional<std::string_view> plain_file_refusal(std::error_code error) {
  if (error == std::errc::is_a_directory || error == std::errc::too_many_symbolic_link_levels ||
      error == std::errc::invalid_argument)
    return "UPDATE_FILE_UNSAFE";
  if (error == std::errc::too_many_links) return "UPDATE_FILE_LINKED";
  return std::nullopt;
}

std::expected<std::string, std::error_code> read_at_most(const UniqueFd& fd, std::size_t limit) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    // With a limit of 100000 the first read asks for 65536 bytes and, if filled, the next for
    // 34464; a short read just goes round again.
    const std::size_t wanted = std::min(sizeof buffer, limit - bytes.size());
    const ssize_t n = ::read(fd.get(), buffer, wanted);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::expected<MappedBytes, std::error_code> MappedBytes::map(const UniqueFd& fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(last_error());
  if (S_ISDIR(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  MappedBytes mapped;
  // mmap rejects a length of 0, so an empty file becomes an empty view without a mapping.
  if (info.st_size == 0) return mapped;
  const auto size = static_cast<std::size_t>(info.st_size);
  // Every page is read: populated at once rather than one fault at a time.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
  if (data == MAP_FAILED) return std::unexpected(last_error());
  mapped.data_ = data;
  mapped.size_ = size;
  // The mapping stays valid after the caller closes `fd`.
  return mapped;
}

MappedBytes& MappedBytes::operator=(MappedBytes&& other) noexcept {
  // Without this check a self-move would unmap the pages and keep pointing at them.
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedBytes::~MappedBytes() {
  if (data_) ::munmap(data_, size_);
}

}  // namespace tavrin::platform
