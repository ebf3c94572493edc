/*
 * Reads tar archives from memory, entry by entry, and checks both what is read and how damage is
 * reported. A helper walks an archive to its end and returns one line of text per entry, or the
 * fault that stopped it. The tests feed it archives built by fixtures, some then cut short or
 * altered byte by byte.
 */
#include "ai-core/catalog/tar_archive.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test-support/tar_fixture.hpp"

using namespace tavrin;
namespace fixture = tavrin::test_support;

namespace tar_archive_test {

// Every entry's name, type, mode and content, or the fault that ended the walk.
std::expected<std::vector<std::string>, TarFault> walk(std::string_view archive) {
  TarBytes source(archive);
  std::vector<std::string> seen;
  for (;;) {
    // The result has three states: a fault, an empty value at the end of the archive, or an entry
    // whose content comes next in the source.
    auto entry = next_tar_entry(source);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return seen;
    // The content has to be taken before the next header is asked for, as both come from the same
    // source. Fewer bytes than the header promised means the archive was cut.
    const std::string content(source.take((*entry)->size));
    if (content.size() < (*entry)->size) return std::unexpected(TarFault::truncated);
    (void)source.take(tar_padding((*entry)->size));
    seen.push_back((*entry)->name + " " + (*entry)->type + " " + std::to_string((*entry)->mode) + " " + content +
                   ((*entry)->link.empty() ? "" : " -> " + (*entry)->link));
  }
}

TEST(TarArchive, EntriesWithTheirLongNamesAndLinks) {
  // 150 characters do not fit the 100-byte name field of a tar header, so the name needs an extra
  // record. The flags below choose the GNU form for one entry and the pax form for the other.
  const std::string long_folder(150, 'd');
  const std::string archive = fixture::make_tar({
      {"build/", "", 0755, '5'},
      {"build/bin/llama-server", "#!server", 0755},
      {"build/bin/libllama.so.0", "lib", 0644},
      {"build/bin/libllama.so", "", 0777, '2', "libllama.so.0"},
      {long_folder + "/gnu.txt", "g", 0644, '0', "", true},
      {long_folder + "/pax.txt", "p", 0600, '0', "", false, true},
  });
  const auto seen = walk(archive);
  ASSERT_TRUE(seen);
  // Modes are printed in decimal: 493 is 0755, 420 is 0644, 511 is 0777 and 384 is 0600. The
  // records that carry long names do not appear as entries.
  EXPECT_EQ(*seen, (std::vector<std::string>{
                       "build/ 5 493 ",
                       "build/bin/llama-server 0 493 #!server",
                       "build/bin/libllama.so.0 0 420 lib",
                       "build/bin/libllama.so 2 511  -> libllama.so.0",
                       long_folder + "/gnu.txt 0 420 g",
                       long_folder + "/pax.txt 0 384 p",
                   }));
}

TEST(TarArchive, DamageAndCutsAreFaults) {
  const std::string archive = fixture::make_tar({{"a.txt", std::string(700, 'a')}});
  std::string bad_checksum = archive;
  // Changes one byte of the name and leaves the stored checksum as it was, so the two no longer
  // agree.
  bad_checksum[0] = 'b';
  EXPECT_EQ(walk(bad_checksum).error(), TarFault::damaged);
  std::string bad_size = fixture::tar_header("a.txt", 0, 0644, '0', "");
  // The size field starts at byte 124 and the checksum at 148. The checksum is summed with its own
  // 8 bytes as spaces and then written back, so the bad size is the only thing left to find.
  std::memcpy(bad_size.data() + 124, "99999999999", 11);  // 9 is no octal digit
  std::memset(bad_size.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : bad_size) sum += static_cast<unsigned char>(c);
  std::snprintf(bad_size.data() + 148, 8, "%06o", sum);
  EXPECT_EQ(walk(bad_size).error(), TarFault::damaged);
  // 300 bytes end inside the 512-byte header; the next case has the whole header but only 100 of
  // the 700 content bytes.
  EXPECT_EQ(walk(archive.substr(0, 300)).error(), TarFault::truncated);
  EXPECT_EQ(walk(archive.substr(0, 512 + 100)).error(), TarFault::truncated);
  // A long name larger than any archive holds.
  const std::string huge = fixture::tar_header("././@LongLink", 1 << 20, 0644, 'L', "");
  EXPECT_EQ(walk(huge + std::string(1 << 20, 'n')).error(), TarFault::too_long);
  // No bytes at all is an empty archive.
  EXPECT_EQ(walk("").value(), std::vector<std::string>{});
}

}  // namespace tar_archive_test
