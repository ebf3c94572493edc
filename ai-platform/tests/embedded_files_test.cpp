/*
 * Compares the embedded fixture with the source folder it is built from, then checks lookup,
 * content types, where the bytes live and which tables are refused. Most tests read the ready
 * index from embedded_fixture(), while the order test passes raw entries to EmbeddedFiles::index
 * itself. The folder is read at run time, so a file changed there after the build makes the
 * comparison fail.
 */
#include "ai-platform/embedded_files.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <cinttypes>
#include <csignal>
#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ai-core/tokens.hpp"
#include "embedded/embedded_fixture.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

const fs::path fixture_root = ::tavrin::test_paths::source_root() / "ai-platform/tests/embedded_fixture";

// Reads through the stream buffer in binary mode, so white space and line ends stay as they are. A
// file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Encodes the 32 raw digest bytes, not their hex form. The view gets an explicit size because a
// digest may contain zero bytes.
std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The build step, the generated unit and the runtime together: every file of
// the folder comes back byte for byte, with its path, type and digest.
TEST(EmbeddedFiles, BuildsEveryFileOfTheFolderUnchanged) {
  const EmbeddedFiles& files = embedded::embedded_fixture();
  std::vector<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(fixture_root))
    if (entry.is_regular_file()) on_disk.push_back(fs::relative(entry.path(), fixture_root).generic_string());
  // The directory iterator promises no order. Sorted by bytes, the list matches the order of the
  // table, so equal indexes mean the same file.
  std::ranges::sort(on_disk);
  // Has to stop the test, since the loop uses the same index for both lists.
  ASSERT_EQ(files.files().size(), on_disk.size());
  for (std::size_t i = 0; i < on_disk.size(); ++i) {
    const EmbeddedFile& file = files.files()[i];
    EXPECT_EQ(file.path, on_disk[i]);
    const std::string bytes = read_bytes(fixture_root / on_disk[i]);
    EXPECT_EQ(file.bytes, bytes) << file.path;
    EXPECT_EQ(file.sha256_base64, sha256_base64(bytes)) << file.path;
  }
}

TEST(EmbeddedFiles, ContentTypeFollowsTheExactSuffix) {
  const EmbeddedFiles& files = embedded::embedded_fixture();
  // Upper.HTML gets the general type although index.html does not, so the suffix is compared with
  // its letter case.
  const struct {
    std::string_view path, type;
  } rows[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/Upper.HTML", "application/octet-stream"},
      {"assets/all-bytes.bin", "application/octet-stream"},
      {"assets/empty.txt", "application/octet-stream"},
  };
  for (const auto& row : rows) {
    const EmbeddedFile* file = files.find(row.path);
    ASSERT_NE(file, nullptr) << row.path;
    EXPECT_EQ(file->content_type, row.type) << row.path;
  }
}

TEST(EmbeddedFiles, FindsOnlyTheExactPath) {
  const EmbeddedFiles& files = embedded::embedded_fixture();
  // Near misses: folders, a leading slash, other letter case, a backslash and a shortened name.
  // None of them is normalised into a match.
  for (std::string_view path : {"", "assets", "assets/", "/index.html", "Index.html", "assets/upper.html",
                                "assets\\empty.txt", "index.htm"})
    EXPECT_EQ(files.find(path), nullptr) << path;
  // An empty file is still found: a non-null entry without bytes is not the same as a null result.
  ASSERT_NE(files.find("assets/empty.txt"), nullptr);
  EXPECT_TRUE(files.find("assets/empty.txt")->bytes.empty());
}

// The bytes are the program's own read-only data, not a copy made at start:
// they lie in a mapping of the executable file, and a write to them faults.
TEST(EmbeddedFiles, BytesAreTheProgramImageReadOnly) {
  const EmbeddedFile* file = embedded::embedded_fixture().find("assets/all-bytes.bin");
  ASSERT_NE(file, nullptr);
  const auto address = reinterpret_cast<std::uintptr_t>(file->bytes.data());
  // The link is resolved because the maps list real paths.
  const fs::path program = fs::canonical("/proc/self/exe");
  std::ifstream maps("/proc/self/maps");
  std::string line, found;
  // A line starts with its range as two hex numbers, low-high. The line kept is the one whose
  // range holds all the bytes, not just the first.
  while (std::getline(maps, line)) {
    std::uintptr_t low = 0, high = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &low, &high) != 2) continue;
    if (address >= low && address + file->bytes.size() <= high) found = line;
  }
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(found.ends_with(program.string())) << found;
  // The four characters after the first space are the permissions: r--p is readable, neither
  // writable nor executable, and private.
  EXPECT_EQ(found.substr(found.find(' ') + 1, 4), "r--p") << found;

  // This style starts the test program anew for the child instead of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // exit(0) is reached only if the write goes through, so any other ending passes; the empty
  // pattern accepts any error output.
  EXPECT_EXIT(
      {
        const_cast<char*>(file->bytes.data())[0] = 1;
        std::exit(0);
      },
      // The write faults; under AddressSanitizer the fault ends in its own abort.
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 0); }, "");
}

TEST(EmbeddedFiles, TablesOutOfOrderAreRefused) {
  const std::span<const EmbeddedFile> good = embedded::embedded_fixture_entries();
  // Both bad tables below need two entries to be built from.
  ASSERT_GE(good.size(), 2u);
  const EmbeddedFile twice[] = {good[0], good[0]};
  const EmbeddedFile reversed[] = {good[1], good[0]};
  const struct {
    std::span<const EmbeddedFile> entries;
    std::string_view says;
  } rows[] = {{twice, "twice"}, {reversed, "out of order"}};
  for (const auto& row : rows) {
    auto files = EmbeddedFiles::index(row.entries);
    ASSERT_FALSE(files.has_value()) << row.says;
    EXPECT_NE(files.error().find(row.says), std::string::npos) << files.error();
  }
  // The same entries in their own order are accepted, so the refusals above come from the order
  // alone.
  EXPECT_TRUE(EmbeddedFiles::index(good).has_value());
}

}  // namespace
}  // namespace tavrin::platform
