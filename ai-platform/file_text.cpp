#include "ai-platform/file_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {

// Plain reads: a stream would throw when a /proc file vanishes mid-read (the
// process ended), where this answers nothing.
std::optional<std::string> read_file_text(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace tavrin::platform
