#pragma once
// ZIP archives made in memory by libzip, entry by entry, with the entry
// attributes a test needs to break one rule at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test_support {

struct ZipEntry {
  std::string name;
  std::string content;
  // "Version made by" system and external attributes; none: libzip's own.
  std::optional<std::uint8_t> system;
  std::uint32_t attributes = 0;
  bool stored = false;  // no compression: the content appears as is
  bool folder = false;  // a folder entry; `name` ends with '/'
};

// A Unix entry with this file mode (e.g. 0100755).
ZipEntry unix_entry(std::string name, std::string content, std::uint32_t mode);

// The archive's bytes; throws when libzip refuses.
std::string make_zip(const std::vector<ZipEntry>& entries);

// The bytes in gzip's form, as a .tar.gz holds its tar.
std::string gzip(const std::string& bytes);

// The archive with one byte of a stored entry's data flipped: its CRC no
// longer matches.
std::string flip_stored_byte(std::string archive, const std::string& content);

}  // namespace tavrin::test_support
