/*
 * Exercises the updater's file helpers on a real file system: opening, replacing and removing a
 * file by name inside a folder already held open, and pruning the updater's storage. SafeFilesTest
 * builds one folder with several kinds of entry a name can lead to, and its tests expect success
 * or an exact error code. PruneTest works in a storage root of its own, where prune_update_storage
 * takes a folder name relative to that root. Refusals are checked twice where it matters, by the
 * code returned and by the files that must still be there.
 */
#include "ai-updater/platform/safe_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai-updater/platform/storage_layout.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"

using namespace tavrin::updater;
using namespace tavrin::updater::testing;
namespace fs = std::filesystem;

namespace {

class SafeFilesTest : public ::testing::Test {
 protected:
  // The order matters: the folders come before the files in them, and "elsewhere" before its hard
  // link, which needs an existing file.
  SafeFilesTest() : base(make_temporary_folder("safe-files")) {
    fs::create_directories(base / "dir" / "sub");
    write(base / "dir" / "plain", "plain");
    write(base / "elsewhere", "secret");
    fs::create_symlink(base / "elsewhere", base / "dir" / "link");
    // The hard link raises the file's link count to 2, while "plain" keeps a count of 1. That
    // count is what tells the two apart, as both are regular files.
    fs::create_hard_link(base / "elsewhere", base / "dir" / "hard");
    ::mkfifo((base / "dir" / "fifo").c_str(), 0600);
    // The link leads to a sibling inside the same folder, so a refusal is about its being a link
    // and not about where it leads.
    fs::create_directory_symlink(base / "dir" / "sub", base / "dir" / "sublink");
  }
  ~SafeFilesTest() override { fs::remove_all(base); }

  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the next step reads or links it.
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path base;
};

TEST_F(SafeFilesTest, FilesOpenOnlyAsThemselves) {
  auto folder = open_safe_folder(base / "dir");
  ASSERT_TRUE(folder);
  struct Case {
    std::string name;
    std::string expected;  // empty: opens
  };
  // The name is judged before it is looked up: "..\\x" is a legal single file name on Linux and no
  // such file exists, yet the answer is unsafe and not missing.
  const std::vector<Case> cases{
      {"plain", ""},
      {"link", "UPDATE_FILE_UNSAFE"},
      {"hard", "UPDATE_FILE_LINKED"},
      {"fifo", "UPDATE_FILE_UNSAFE"},
      {"sub", "UPDATE_FILE_UNSAFE"},
      {"..", "UPDATE_FILE_UNSAFE"},
      {".", "UPDATE_FILE_UNSAFE"},
      {"", "UPDATE_FILE_UNSAFE"},
      {"sub/x", "UPDATE_FILE_UNSAFE"},
      {"..\\x", "UPDATE_FILE_UNSAFE"},
      {"missing", "UPDATE_FILE_MISSING"},
  };
  for (const Case& c : cases) {
    // A plain blocking open of the fifo for reading would wait for a writer that never comes, so a
    // change there can show as a hang instead of a failed check.
    auto opened = open_safe_file(*folder, c.name);
    if (c.expected.empty()) {
      EXPECT_TRUE(opened) << c.name << ": " << opened.error();
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error(), c.expected) << c.name;
    }
  }
}

TEST_F(SafeFilesTest, FoldersRefuseRelativeDotsAndLinks) {
  struct Case {
    fs::path path;
    std::string expected;
  };
  // "dir/../dir" names the same folder as the first case and is still refused. "sublink/deeper"
  // does not exist, but the link above it decides the code.
  const std::vector<Case> cases{
      {base / "dir", ""},
      {"relative/dir", "UPDATE_DIRECTORY_RELATIVE"},
      {base / "dir" / ".." / "dir", "UPDATE_DIRECTORY_UNSAFE"},
      {base / "dir" / "sublink", "UPDATE_DIRECTORY_LINKED"},
      {base / "dir" / "sublink" / "deeper", "UPDATE_DIRECTORY_LINKED"},
      {base / "dir" / "plain", "UPDATE_DIRECTORY_UNSAFE"},
  };
  for (const Case& c : cases) {
    auto opened = open_safe_folder(c.path);
    if (c.expected.empty()) {
      EXPECT_TRUE(opened) << c.path;
    } else {
      ASSERT_FALSE(opened) << c.path;
      EXPECT_EQ(opened.error(), c.expected) << c.path;
    }
  }
  // A link in the middle of the path is refused here too, but a regular file at its end is
  // accepted, where open_safe_folder refuses the same path.
  EXPECT_EQ(open_without_following(base / "dir" / "sublink" / "x").error(), "UPDATE_DIRECTORY_LINKED");
  EXPECT_TRUE(open_without_following(base / "dir" / "plain"));
}

TEST_F(SafeFilesTest, AHeldFolderKeepsItsFilesWhenALevelIsSwappedForALink) {
  // Opened before the swap: the handle stays with the directory itself, which the rename carries
  // to "moved", so later names resolve there and not through the path.
  auto folder = open_safe_folder(base / "dir" / "sub");
  ASSERT_TRUE(folder);
  // The level is moved away and a link to another folder takes its name.
  fs::create_directories(base / "decoy");
  // The decoy holds a file of the same name with other content, so a write or removal that went by
  // the path would show in the checks below.
  write(base / "decoy" / "target", "decoy");
  fs::rename(base / "dir" / "sub", base / "dir" / "moved");
  fs::create_directory_symlink(base / "decoy", base / "dir" / "sub");
  ASSERT_TRUE(replace_safe_file(*folder, "target", "real"));
  EXPECT_EQ(slurp(base / "dir" / "moved" / "target"), "real");
  EXPECT_EQ(slurp(base / "decoy" / "target"), "decoy");
  EXPECT_TRUE(remove_safe_file(*folder, "target"));
  EXPECT_FALSE(fs::exists(base / "dir" / "moved" / "target"));
  EXPECT_TRUE(fs::exists(base / "decoy" / "target"));
  EXPECT_TRUE(remove_safe_file(*folder, "target")) << "a missing file is success";
  EXPECT_EQ(remove_safe_file(*folder, "a/b").error(), "UPDATE_FILE_UNSAFE");
  // Opening by path again meets the link that now stands at "sub", although nothing named "x" lies
  // behind it.
  EXPECT_EQ(open_safe_folder(base / "dir" / "sub" / "x").error(), "UPDATE_DIRECTORY_LINKED");
}

TEST_F(SafeFilesTest, ReplaceLeavesNoTemporaryFile) {
  auto folder = open_safe_folder(base / "dir");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(replace_safe_file(*folder, "plain", "new content"));
  EXPECT_EQ(slurp(base / "dir" / "plain"), "new content");
  for (const auto& entry : fs::directory_iterator(base / "dir"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".update-"));
}

class PruneTest : public ::testing::Test {
 protected:
  StorageFixture storage;
};

// The two versions stay, earlier ones go; an entry the updater did not make
// (a stray file, a name of no version, a name that is not UTF-8) stays
// too, named in the log, and keeps no other entry from going.
TEST_F(PruneTest, KeepsTheTwoVersionsAndLeavesStrayEntriesNamed) {
  // "1.0.4-RC1" begins with the kept "1.0.4" and must still go: versions are kept by their whole
  // name.
  for (const char* version : {"1.0.2", "1.0.3", "1.0.4", "1.0.4-RC1"}) storage.write(fs::path("cache") / version / "package.deb", "x");
  storage.write("cache/y", "a stray file");
  storage.write("cache/junk/x", "x");
  storage.write("cache/\xff\n", "x");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(prune_update_storage("cache", {"1.0.3", "1.0.4"}, false));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(storage.root() / "cache" / "1.0.2"));
  EXPECT_FALSE(fs::exists(storage.root() / "cache" / "1.0.4-RC1"));
  EXPECT_TRUE(fs::exists(storage.root() / "cache" / "1.0.3" / "package.deb"));
  EXPECT_TRUE(fs::exists(storage.root() / "cache" / "1.0.4" / "package.deb"));
  for (const char* stray : {"y", "junk", "\xff\n"}) {
    EXPECT_TRUE(fs::exists(storage.root() / "cache" / stray)) << stray;
  }
  const std::string cache = (storage.root() / "cache").string();
  for (const std::string& line :
       {"The updater's storage holds " + cache + "/y, which is no release's folder: the update leaves it as it is.\n",
        "The updater's storage holds " + cache + "/junk, which is no release's folder: the update leaves it as it is.\n",
        "The updater's storage holds " + cache + "/??, which is no release's folder: the update leaves it as it is.\n"})
    EXPECT_NE(said.find(line), std::string::npos) << said;

  storage.write("snapshots/not-a-uuid/x", "x");
  storage.write("snapshots/0b6f3c52-8f0e-4b5e-9a43-3c1f9d2e7a10/x", "x");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(prune_update_storage("snapshots", {}, false));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("/snapshots/not-a-uuid, which is no update's folder"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(storage.root() / "snapshots" / "0b6f3c52-8f0e-4b5e-9a43-3c1f9d2e7a10"));
  // A folder that does not exist is success, and pruning does not create it.
  EXPECT_TRUE(prune_update_storage("nothing-here", {}, false));
  EXPECT_FALSE(fs::exists(storage.root() / "nothing-here"));
}

TEST_F(PruneTest, NeverFollowsALinkNorRemovesALinkedFile) {
  const fs::path outside = storage.base() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  const std::string uuid = "0b6f3c52-8f0e-4b5e-9a43-3c1f9d2e7a10";
  storage.write(fs::path("workers") / uuid / "x", "x");
  fs::create_directory_symlink(outside, storage.root() / "workers" / uuid / "link");
  // Nothing is listed to keep, so the uuid folder is due to go, and the link inside it makes the
  // call fail.
  EXPECT_EQ(prune_update_storage("workers", {}, true).error(), "UPDATE_STORAGE_UNSAFE");
  EXPECT_TRUE(fs::exists(outside / "keep"));

  // The link goes first, so that the next refusal can only come from the hard link. fs::remove
  // takes away the link and not what it leads to.
  fs::remove(storage.root() / "workers" / uuid / "link");
  fs::create_hard_link(outside / "keep", storage.root() / "workers" / uuid / "hard");
  EXPECT_EQ(prune_update_storage("workers", {}, true).error(), "UPDATE_STORAGE_UNSAFE");
  EXPECT_TRUE(fs::exists(storage.root() / "workers" / uuid / "hard"));

  fs::remove(storage.root() / "workers" / uuid / "hard");
  EXPECT_TRUE(prune_update_storage("workers", {}, true));
  EXPECT_FALSE(fs::exists(storage.root() / "workers" / uuid));
  // A folder is refused as its own content, and so is a pair where neither lies below the other.
  EXPECT_EQ(remove_tree(storage.root(), storage.root()).error(), "UPDATE_STORAGE_UNSAFE");
  EXPECT_EQ(remove_tree(storage.root() / "cache", outside).error(), "UPDATE_STORAGE_UNSAFE");
}

}  // namespace
