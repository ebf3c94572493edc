#include "ai-platform/volumes.hpp"

#include <gtest/gtest.h>

#include "ai-platform/tests/helpers.hpp"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using testing::BindMount;
using testing::TempFolder;
using testing::write_plain;

// A mount table and label links over plain folders: the "devices" are files,
// which is all the label lookup needs.
class VolumeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = temp.path().string();
    for (const char* folder : {"mnt/data/models", "mnt/dat", "mnt/with space", "over", "other", "dev", "by-label"})
      fs::create_directories(temp / folder);
    fs::create_directory(temp / "mnt/bad\xff");
    for (const char* device : {"dev/sda1", "dev/sdb1"}) write_plain(temp / device, "");
    fs::create_symlink("../dev/sdb1", temp / "by-label/My\\x20Disk");
    fs::create_symlink("../dev/sda1", temp / "by-label/Other");
    const std::string table =
        "22 1 8:1 / / rw,relatime - overlay overlay rw\n"
        "30 22 8:17 / " + root + "/mnt rw,relatime shared:1 - ext4 " + root + "/dev/sdb1 rw\n"
        "31 30 8:18 / " + root + "/mnt/dat rw - ext4 " + root + "/dev/sda1 rw\n"
        "32 30 0:40 / " + root + "/mnt/with\\040space rw - tmpfs tmpfs rw\n"
        "33 30 0:41 / " + root + "/mnt/bad\\377 rw - tmpfs tmpfs rw\n"
        "34 22 8:17 / " + root + "/over rw - ext4 " + root + "/dev/sdb1 rw\n"
        "35 34 0:42 / " + root + "/over rw - tmpfs tmpfs rw\n"
        "garbage line\n";
    write_plain(temp / "mountinfo", table);
    sources = VolumeSources{temp / "mountinfo", temp / "by-label"};
  }

  TempFolder temp;
  VolumeSources sources;
};

TEST_F(VolumeFixture, LabelledVolumeShowsLabelAndMount) {
  const VolumeInfo info = volume_info(temp / "mnt/data/models", sources);
  const std::string mount = (temp / "mnt").string();
  EXPECT_EQ(info.mount, mount);
  EXPECT_EQ(info.label, "My Disk");
  EXPECT_EQ(info.display, "My Disk (" + mount + ")");
}

TEST_F(VolumeFixture, MountPointMatchesWholeComponentsOnly) {
  // "mnt/dat" is a mount of its own but does not hold "mnt/data".
  EXPECT_EQ(volume_info(temp / "mnt/data", sources).label, "My Disk");
  EXPECT_EQ(volume_info(temp / "mnt/dat", sources).label, "Other");
}

TEST_F(VolumeFixture, EscapedMountPointWithoutLabel) {
  const VolumeInfo info = volume_info(temp / "mnt/with space", sources);
  const std::string mount = (temp / "mnt/with space").string();
  EXPECT_EQ(info.mount, mount);
  EXPECT_EQ(info.label, std::nullopt);
  EXPECT_EQ(info.display, mount);
}

TEST_F(VolumeFixture, TheLaterOfTwoMountsOnOnePointCoversTheEarlier) {
  const VolumeInfo info = volume_info(temp / "over", sources);
  EXPECT_EQ(info.mount, (temp / "over").string());
  EXPECT_EQ(info.label, std::nullopt);
}

TEST_F(VolumeFixture, RootHoldsEverythingElse) {
  const VolumeInfo info = volume_info(temp / "other", sources);
  EXPECT_EQ(info.mount, "/");
  EXPECT_EQ(info.label, std::nullopt);
  EXPECT_EQ(info.display, "/");
}

TEST_F(VolumeFixture, MountPointThatIsNotTextIsAbsent) {
  const VolumeInfo info = volume_info(temp / "mnt/bad\xff", sources);
  EXPECT_EQ(info.mount, std::nullopt);
  EXPECT_EQ(info.display, std::nullopt);
}

TEST_F(VolumeFixture, UnresolvablePathOrTableGivesNothing) {
  for (const VolumeInfo& info : {volume_info(temp / "missing", sources),
                                 volume_info(temp / "mnt", VolumeSources{temp / "no-table", sources.labels})}) {
    EXPECT_EQ(info.mount, std::nullopt);
    EXPECT_EQ(info.label, std::nullopt);
    EXPECT_EQ(info.display, std::nullopt);
  }
}

TEST(VolumeInfo, ReadsThisMachinesMountTable) {
  EXPECT_EQ(volume_info("/proc/self").mount, "/proc");
}

TEST(VolumeKey, SameForOneFileSystemAndDifferentAcross) {
  TempFolder temp;
  fs::create_directories(temp / "a/b");
  fs::create_directories(temp / "c");
  auto first = volume_guid_path(temp / "a/b");
  auto second = volume_guid_path(temp / "c");
  auto proc = volume_guid_path("/proc");
  ASSERT_TRUE(first && second && proc);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *proc);
  EXPECT_TRUE(first->starts_with("/dev/block/")) << *first;
}

TEST(VolumeKey, MissingPathIsAnError) {
  TempFolder temp;
  auto key = volume_guid_path(temp / "missing");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), std::errc::no_such_file_or_directory);
}

// A bind mount of a folder of the same file system shares its device: only
// the kernel's mount-root attribute tells it apart.
TEST(MountRoot, BindMountOfTheSameFileSystemCounts) {
  TempFolder temp;
  for (const char* folder : {"source", "target", "plain"}) fs::create_directory(temp / folder);
  write_plain(temp / "source/file", "x");
  fs::create_directory_symlink(temp / "target", temp / "link");
  BindMount bind(temp / "source", temp / "target");
  if (!bind.mounted()) GTEST_SKIP() << "bind mounts are not permitted here: " << bind.error();
  ASSERT_EQ(volume_guid_path(temp / "target"), volume_guid_path(temp / "plain"));

  const std::pair<fs::path, bool> cases[] = {
      {temp / "target", true}, {temp / "source", false},  {temp / "target/file", false},
      {temp / "plain", false}, {temp / "link", false},    {temp.path(), false},
      {"/", true},             {"/proc", true},
  };
  for (const auto& [path, expected] : cases) {
    auto mount_root = is_mount_root(path);
    ASSERT_TRUE(mount_root) << path;
    EXPECT_EQ(*mount_root, expected) << path;
  }
  EXPECT_EQ(is_mount_root(temp / "missing").error(), std::errc::no_such_file_or_directory);
  // The mount table names the bind mount as the mount holding its files.
  EXPECT_EQ(volume_info(temp / "target/file").mount, (temp / "target").string());
}

}  // namespace
}  // namespace tavrin::platform
