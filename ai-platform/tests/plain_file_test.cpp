/*
 * Checks on real files in a temporary folder which directory entries open_plain_file accepts,
 * which error and refusal word the others give, and how read_at_most moves through an opened
 * descriptor up to a limit.
 */
#include "ai-platform/plain_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "ai-platform/tests/platform_test_support.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

TEST(PlainFile, OnlyARegularFileWithOneLinkOpens) {
  testing::TempDir dir;
  std::ofstream(dir / "state.json") << "{\"a\":1}";
  std::ofstream(dir / "linked.json") << "{}";
  // Both names now share one inode with a link count of two, so each is refused, whichever was
  // created first.
  fs::create_hard_link(dir / "linked.json", dir / "second-name.json");
  fs::create_symlink(dir / "state.json", dir / "symlink.json");
  fs::create_directory(dir / "folder");
  // With no writer, a blocking read-only open of this would hang the test instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::errc error;  // {} when it opens
    // Empty for a missing file too: it fails to open, but has no refusal word.
    std::optional<std::string_view> refusal;
  };
  const std::vector<Case> cases{
      {"state.json", std::errc{}, std::nullopt},
      {"symlink.json", std::errc::too_many_symbolic_link_levels, "UPDATE_FILE_UNSAFE"},
      {"linked.json", std::errc::too_many_links, "UPDATE_FILE_LINKED"},
      {"second-name.json", std::errc::too_many_links, "UPDATE_FILE_LINKED"},
      {"folder", std::errc::is_a_directory, "UPDATE_FILE_UNSAFE"},
      {"fifo", std::errc::invalid_argument, "UPDATE_FILE_UNSAFE"},
      {"missing.json", std::errc::no_such_file_or_directory, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_plain_file(dir / c.name);
    if (c.error == std::errc{}) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(opened->size, 7u);
      EXPECT_EQ(read_at_most(opened->fd, 100).value(), "{\"a\":1}");
    } else {
      ASSERT_FALSE(opened);
      // Equality of error codes compares the category as well as the number, so the error must be
      // in the generic category.
      EXPECT_EQ(opened.error(), std::make_error_code(c.error));
      EXPECT_EQ(plain_file_refusal(opened.error()), c.refusal);
    }
  }
}

TEST(PlainFile, ReadsNoMoreThanItsLimit) {
  testing::TempDir dir;
  std::ofstream(dir / "big", std::ios::binary) << std::string(200000, 'x');
  auto opened = open_plain_file(dir / "big");
  ASSERT_TRUE(opened);
  // Reads continue from the descriptor's offset: 200000 - 100001 leaves 99999 for the next call.
  EXPECT_EQ(read_at_most(opened->fd, 100001).value().size(), 100001u);
  // The rest, then the end.
  EXPECT_EQ(read_at_most(opened->fd, 1000000).value().size(), 99999u);
  // At the end of the file the result is an empty string, not an error.
  EXPECT_EQ(read_at_most(opened->fd, 10).value(), "");
}

}  // namespace
}  // namespace tavrin::platform
