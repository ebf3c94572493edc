#include "ai-platform/safe_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;

fs::path fresh_folder() {
  static std::mt19937_64 random(std::random_device{}());
  const fs::path folder = fs::temp_directory_path() / ("tavrin-safe-dir-" + std::to_string(random()));
  fs::create_directories(folder);
  return folder;
}

TEST(SafeDirectory, CreatesInTheHeldFolderEvenAfterItsPathIsRenamed) {
  const fs::path base = fresh_folder();
  fs::create_directories(base / "parent");
  auto held = open_safe_directory(base / "parent");
  ASSERT_TRUE(held) << held.error().error.message();
  fs::rename(base / "parent", base / "moved");
  fs::create_directories(base / "parent");
  ASSERT_TRUE(create_safe_subdirectory(*held, "child"));
  EXPECT_TRUE(fs::is_directory(base / "moved/child"));
  EXPECT_FALSE(fs::exists(base / "parent/child"));
  struct stat info {};
  ::stat((base / "moved/child").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto again = create_safe_subdirectory(*held, "child");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error, std::errc::file_exists);
}

TEST(SafeDirectory, RefusalsByKind) {
  const fs::path base = fresh_folder();
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  std::ofstream(base / "file") << "x";
  struct Case {
    fs::path path;
    std::string reason;
    std::errc error;
  };
  const std::vector<Case> cases{{"relative/path", "UPDATE_DIRECTORY_RELATIVE", {}},
                                {base / "link/inner", "UPDATE_DIRECTORY_LINKED", {}},
                                {base / "file", "UPDATE_DIRECTORY_UNSAFE", {}},
                                {base / "real/../real", "UPDATE_DIRECTORY_UNSAFE", {}},
                                {base / "missing", "", std::errc::no_such_file_or_directory}};
  for (const auto& c : cases) {
    auto held = open_safe_directory(c.path);
    ASSERT_FALSE(held) << c.path;
    EXPECT_EQ(held.error().reason, c.reason) << c.path;
    if (c.reason.empty()) {
      EXPECT_EQ(held.error().error, c.error) << c.path;
    }
  }
  auto held = open_safe_directory(base / "real");
  ASSERT_TRUE(held);
  for (std::string_view name : {"", ".", "..", "a/b", "a\\b"})
    EXPECT_EQ(create_safe_subdirectory(*held, name).error().reason, "DIRECTORY_NAME_INVALID") << name;
}

}  // namespace
}  // namespace tavrin::platform
