/*
 * Walks a tar archive forward in 512-byte blocks and turns its headers into entries.
 * `next_tar_entry` checks a block, collects the names and attributes that come in records of their
 * own, and lays them over the fields of the ordinary header that follows. It returns with the
 * source standing at the entry's first data byte, so the caller must take or skip the data and its
 * padding before asking for the next entry. The source's position is the one thing kept between
 * calls.
 */
#include "ai-core/catalog/tar_archive.hpp"

#include <algorithm>

namespace tavrin {

namespace {

constexpr std::uint64_t max_long_name = 65'536;
constexpr std::uint64_t max_extended_header = 1 << 20;
// Every entry after its long names and attributes: a bound on how many come before one.
constexpr int max_prefix_records = 8;

using Step = std::expected<std::optional<TarEntry>, TarFault>;

// A NUL-terminated field.
std::string field(std::string_view block, std::size_t at, std::size_t length) {
  const std::string_view raw = block.substr(at, length);
  return std::string(raw.substr(0, raw.find('\0')));
}

// An octal number padded with spaces or NULs, or a base-256 number (its
// first byte's high bit set) as GNU writes large sizes.
std::optional<std::uint64_t> number(std::string_view block, std::size_t at, std::size_t length) {
  const std::string_view raw = block.substr(at, length);
  if (static_cast<unsigned char>(raw.front()) & 0x80) {
    std::uint64_t value = static_cast<unsigned char>(raw.front()) & 0x7f;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      // Another shift would push bits out at the top, so such a number is refused rather than
      // wrapped.
      if (value >> 56) return std::nullopt;
      value = value << 8 | static_cast<unsigned char>(raw[i]);
    }
    return value;
  }
  std::uint64_t value = 0;
  bool digits = false;
  for (const char c : raw) {
    if (c == ' ' || c == '\0') {
      // Blanks before the first digit are passed over, and one after a digit ends the number:
      // "0000644" and a NUL give 420.
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '7' || (value >> 61)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
    digits = true;
  }
  if (!digits) return std::nullopt;
  return value;
}

bool checksum_holds(std::string_view block) {
  const auto stored = number(block, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The checksum's own eight bytes count as blanks, 8 * 32 = 256 in the sum, whatever they hold.
  for (std::size_t i = 0; i < tar_block; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
  return sum == *stored;
}

// A long name's or extended header's data, read whole.
std::expected<std::string, TarFault> record_data(TarSource& source, std::uint64_t size, std::uint64_t bound) {
  if (size > bound) return std::unexpected(TarFault::too_long);
  const std::string_view data = source.take(static_cast<std::size_t>(size));
  if (data.size() < size) return std::unexpected(TarFault::truncated);
  // Copied now, since `data` is valid only until the padding is taken.
  std::string kept(data);
  const std::string_view pad = source.take(static_cast<std::size_t>(tar_padding(size)));
  if (pad.size() < tar_padding(size)) return std::unexpected(TarFault::truncated);
  return kept;
}

struct Extended {
  std::optional<std::string> path;
  std::optional<std::string> link;
  std::optional<std::uint64_t> size;
};

// "<length> <key>=<value>\n" records; the keys the reader uses are taken.
std::optional<Extended> read_extended(std::string_view data, Extended into) {
  while (!data.empty()) {
    const auto space = data.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    std::uint64_t length = 0;
    for (const char c : data.substr(0, space)) {
      // Tested before the next multiplication, so `length` cannot grow far past the data's size
      // and overflow.
      if (c < '0' || c > '9' || length > data.size()) return std::nullopt;
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The length counts its own digits, the blank and the line feed: in "14 path=a.txt\n" the
    // record is 14 - 2 - 2 = 10 bytes from offset 3.
    if (length <= space + 1 || length > data.size() || data[length - 1] != '\n') return std::nullopt;
    const std::string_view record = data.substr(space + 1, length - space - 2);
    data.remove_prefix(length);
    const auto equals = record.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path") into.path = std::string(value);
    if (key == "linkpath") into.link = std::string(value);
    if (key == "size") {
      std::uint64_t size = 0;
      if (value.empty()) return std::nullopt;
      for (const char c : value) {
        // Below 2^59, ten times the size plus nine still fits in 64 bits.
        if (c < '0' || c > '9' || (size >> 59)) return std::nullopt;
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
      }
      into.size = size;
    }
  }
  return into;
}

}  // namespace

std::string_view TarBytes::take(std::size_t count) {
  const std::string_view piece = bytes_.substr(0, count);
  // `substr` stops at the end of the bytes, and `remove_prefix` must not go past it, so it moves
  // by what was found, not by `count`.
  bytes_.remove_prefix(piece.size());
  return piece;
}

// The outer remainder turns 512 into 0 where the data fills its last block: 700 bytes need 324
// more, 1024 need none.
std::uint64_t tar_padding(std::uint64_t size) { return (tar_block - size % tar_block) % tar_block; }

std::expected<void, TarFault> skip_tar_data(TarSource& source, std::uint64_t size, std::uint64_t read) {
  std::uint64_t left = size - std::min(read, size) + tar_padding(size);
  while (left > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 16));
    if (source.take(piece).size() < piece) return std::unexpected(TarFault::truncated);
    left -= piece;
  }
  return {};
}

std::expected<std::optional<TarEntry>, TarFault> next_tar_entry(TarSource& source) {
  Extended extended;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  // Nine rounds: up to eight records before the entry, then its own header. A ninth such record
  // ends the loop as damaged.
  for (int record = 0; record <= max_prefix_records; ++record) {
    const std::string block(source.take(tar_block));
    if (block.empty()) return Step(std::nullopt);
    if (block.size() < tar_block) return std::unexpected(TarFault::truncated);
    // This has to come before the checksum, which a block of zeros would fail for want of a digit
    // in its field.
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) return Step(std::nullopt);
    if (!checksum_holds(block)) return std::unexpected(TarFault::damaged);
    const auto size = number(block, 124, 12);
    const auto mode = number(block, 100, 8);
    if (!size || !mode) return std::unexpected(TarFault::damaged);
    const char type = block[156];
    if (type == 'L' || type == 'K') {
      auto data = record_data(source, *size, max_long_name);
      if (!data) return std::unexpected(data.error());
      (type == 'L' ? long_name : long_link) = data->substr(0, data->find('\0'));
      continue;
    }
    if (type == 'x' || type == 'g') {
      // A global header is read too, though not used, because the source must move past its data
      // to reach the next header.
      auto data = record_data(source, *size, max_extended_header);
      if (!data) return std::unexpected(data.error());
      // A global header's attributes would apply to every later entry: none the reader uses is ever set there.
      if (type == 'g') continue;
      auto read = read_extended(*data, extended);
      if (!read) return std::unexpected(TarFault::damaged);
      extended = std::move(*read);
      continue;
    }
    TarEntry entry;
    entry.type = type == '\0' ? '0' : type;
    // The extended size wins over the header's field, and it is the one to pass to
    // `skip_tar_data`.
    entry.size = extended.size.value_or(*size);
    entry.mode = static_cast<std::uint32_t>(*mode & 07777);
    entry.name = field(block, 0, 100);
    // ustar: a prefix of the name in its own field.
    if (block.compare(257, 5, "ustar") == 0) {
      const std::string prefix = field(block, 345, 155);
      if (!prefix.empty()) entry.name = prefix + "/" + entry.name;
    }
    entry.link = field(block, 157, 100);
    // Later assignments win: the header's fields first, then the GNU long names, then the pax
    // attributes.
    if (long_name) entry.name = *long_name;
    if (long_link) entry.link = *long_link;
    if (extended.path) entry.name = *extended.path;
    if (extended.link) entry.link = *extended.link;
    return Step(std::move(entry));
  }
  return std::unexpected(TarFault::damaged);
}

}  // namespace tavrin
