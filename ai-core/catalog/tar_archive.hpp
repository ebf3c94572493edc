#pragma once
// The entries of a tar archive, as release archives (.tar.gz) hold them:
// POSIX ustar headers, GNU long names and pax extended headers. The reader
// pulls 512-byte blocks from a source and leaves each entry's data to the
// caller. Pure: the caller decompresses and writes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

enum class TarFault {
  damaged,    // a header whose checksum or numbers do not hold
  truncated,  // the bytes end inside a header or an entry
  too_long,   // a long name or extended header larger than any archive's
};

// The bytes of the archive, in order.
class TarSource {
 public:
  virtual ~TarSource() = default;
  // The next `count` bytes, valid until the next call; fewer only where the bytes end.
  virtual std::string_view take(std::size_t count) = 0;
};

// An archive held in memory.
class TarBytes final : public TarSource {
 public:
  explicit TarBytes(std::string_view bytes) : bytes_(bytes) {}
  std::string_view take(std::size_t count) override;
  std::size_t left() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
};

struct TarEntry {
  std::string name;
  char type = '0';  // '0' a file, '1' a hard link, '2' a symbolic link, '5' a folder, ...
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::string link;  // what a link names
};

inline constexpr std::size_t tar_block = 512;

// The next entry, the long names and extended headers before it applied;
// nothing at the archive's end (a block of zeros, or no bytes left). Its
// data, `size` bytes and then padding to a whole block, is the caller's to
// read with `take` or pass over with `skip_tar_data`.
std::expected<std::optional<TarEntry>, TarFault> next_tar_entry(TarSource& source);

// Passes over the rest of an entry's data, `read` bytes of it taken already,
// and its padding.
std::expected<void, TarFault> skip_tar_data(TarSource& source, std::uint64_t size, std::uint64_t read = 0);

// The padding after `size` bytes of data.
std::uint64_t tar_padding(std::uint64_t size);

}  // namespace tavrin
