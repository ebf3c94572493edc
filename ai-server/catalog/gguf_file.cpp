/*
 * Reads a GGUF header through a buffered view of an open file and turns its context length into
 * one the server may run. FileSource hands bytes to the parser in `read_gguf_header`, filling its
 * buffer with positioned reads and jumping over skipped stretches without reading them.
 * `read_model_header` opens the file, runs the parser over that source and maps the outcome to
 * error codes; `model_context` then works on the header alone.
 */
#include "ai-server/catalog/gguf_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "ai-platform/unique_fd.hpp"

namespace tavrin::server {

namespace {

constexpr std::size_t read_block = 1 << 16;

// The file from its start, a block at a time; a text longer than a block
// is read whole. Skips past the end of the file fail at once.
class FileSource final : public GgufSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // The piece is a view into the buffer, so it must be used before the next `take` or `skip`. It
  // is shorter than `count` at the end of the file and after a failed read alike; `failed` tells
  // the two apart.
  std::string_view take(std::size_t count) override {
    fill(count);
    const std::size_t given = std::min(count, buffer_.size() - start_);
    const std::string_view piece(buffer_.data() + start_, given);
    start_ += given;
    return piece;
  }

  bool skip(std::uint64_t count) override {
    const std::uint64_t buffered = buffer_.size() - start_;
    if (count <= buffered) {
      start_ += static_cast<std::size_t>(count);
      return true;
    }
    // With 100 bytes buffered, a skip of 250 drops the buffer and moves `offset_` by the other
    // 150, with no read.
    const std::uint64_t beyond = count - buffered;
    buffer_.clear();
    start_ = 0;
    if (beyond > size_ - std::min(offset_, size_)) {
      offset_ = size_;
      return false;
    }
    offset_ += beyond;
    return true;
  }

  std::optional<std::uint64_t> left() const override {
    const std::uint64_t buffered = buffer_.size() - start_;
    return buffered + (size_ - std::min(offset_, size_));
  }

  bool failed() const { return failed_; }

 private:
  // At least `count` bytes buffered unless the file ends first.
  void fill(std::size_t count) {
    if (buffer_.size() - start_ >= count) return;
    buffer_.erase(0, start_);
    start_ = 0;
    while (buffer_.size() < count) {
      // A small request still reads a whole block: 8 bytes ask for 65,536, while 100,000 ask for
      // all 100,000 at once.
      const std::size_t want = std::max(read_block, count - buffer_.size());
      const std::size_t had = buffer_.size();
      buffer_.resize(had + want);
      const ssize_t got = ::pread(fd_, buffer_.data() + had, want, static_cast<off_t>(offset_));
      if (got < 0 && errno == EINTR) {
        buffer_.resize(had);
        continue;
      }
      buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0) failed_ = true;
      if (got <= 0) return;
      offset_ += static_cast<std::uint64_t>(got);
    }
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;  // of the byte after the buffer
  std::string buffer_;
  std::size_t start_ = 0;
  bool failed_ = false;
};

}  // namespace

Result<GgufHeader> read_model_header(const std::filesystem::path& file, GgufHeader* partial) {
  const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0) return fail(400, "MODEL_UNREADABLE");
  FileSource source(fd.get(), static_cast<std::uint64_t>(info.st_size));
  GgufHeader header;
  const auto read = read_gguf_header(source, header);
  if (partial) *partial = header;
  // Asked first, because a failed read looks to the parser like a file cut short and would
  // otherwise be answered as a damaged header.
  if (source.failed() && !read) return fail(400, "MODEL_UNREADABLE");
  if (!read && read.error() == GgufFault::too_long) return fail(400, "MODEL_HEADER_TOO_LONG");
  if (!read) return fail(400, "MODEL_HEADER_UNREADABLE");
  return header;
}

Result<std::uint32_t> model_context(const GgufHeader& header) {
  // A header without a context counts as 0 and is refused as too small. The cap is applied in 64
  // bits, before the narrowing: 300,000 becomes 262,144.
  const std::uint64_t context = header.context_length.value_or(0);
  if (context < min_model_context) return fail(400, "MODEL_CONTEXT_TOO_SMALL");
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(context, max_model_context));
}

}  // namespace tavrin::server
