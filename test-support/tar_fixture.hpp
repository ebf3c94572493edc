/*
 * Builds each entry as a 512-byte header followed by its content padded to whole blocks, with any
 * long-name record placed before the header it applies to. make_tar() joins these pieces and
 * closes the archive.
 */
#pragma once
// Tar archives made in memory, header by header: ustar entries, GNU long
// names and pax extended headers, as release archives hold them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test_support {

struct TarFixtureEntry {
  std::string name;
  std::string content;
  std::uint32_t mode = 0644;
  char type = '0';
  std::string link;
  bool gnu_long_name = false;  // the name in a GNU 'L' record before the header
  bool pax_path = false;       // the name in a pax 'x' header before it
};

inline std::string tar_header(const std::string& name, std::uint64_t size, std::uint32_t mode, char type,
                              const std::string& link) {
  std::string block(512, '\0');
  // A name over 100 bytes is cut here; the long-name records carry the full one.
  std::memcpy(block.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(block.data() + 100, 8, "%07o", mode);
  std::snprintf(block.data() + 108, 8, "%07o", 0);
  std::snprintf(block.data() + 116, 8, "%07o", 0);
  std::snprintf(block.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(block.data() + 136, 12, "%011o", 0);
  block[156] = type;
  std::memcpy(block.data() + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(block.data() + 257, "ustar", 6);
  block[263] = '0';
  block[264] = '0';
  // The checksum is summed with its own 8 bytes taken as spaces, so they are filled first and
  // every other field must already be set.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : block) sum += static_cast<unsigned char>(c);
  std::snprintf(block.data() + 148, 8, "%06o", sum);
  block[155] = ' ';
  return block;
}

inline std::string tar_data(const std::string& content) {
  // The outer modulo adds nothing to content that already fills its blocks: 1 byte gets 511 zeros,
  // 512 bytes get none.
  return content + std::string((512 - content.size() % 512) % 512, '\0');
}

inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it grows until it fits. For path=ab the body has 9 bytes:
  // 10 fails, as 2 + 9 is 11, and 11 holds.
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

inline std::string make_tar(const std::vector<TarFixtureEntry>& entries) {
  std::string archive;
  for (const auto& entry : entries) {
    std::string name = entry.name;
    if (entry.gnu_long_name) {
      // The record's size includes the name's terminating zero.
      archive += tar_header("././@LongLink", name.size() + 1, 0644, 'L', "") + tar_data(name + '\0');
      name = name.substr(0, 99);
    }
    if (entry.pax_path) {
      const std::string records = pax_record("path", name);
      archive += tar_header("PaxHeaders/x", records.size(), 0644, 'x', "") + tar_data(records);
      name = "short-name";
    }
    archive += tar_header(name, entry.content.size(), entry.mode, entry.type, entry.link) + tar_data(entry.content);
  }
  // Two zero blocks mark the end of the archive.
  return archive + std::string(1024, '\0');
}

}  // namespace tavrin::test_support
