/*
 * Tests the backup of the installed chat files and its restoration, on real files in temporary
 * storage. Each test lays out a bundle, backs it up or tries to, and then looks at the manifest
 * chat.json, the numbered copies, or the installation after a restore. Owner 0 is expected and one
 * test changes a file's owner, so the tests need to run as root.
 */
#include "ai-updater/chat/chat_backup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai-core/tokens.hpp"
#include "ai-updater/chat/tests/bundle_fixture.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"

namespace tavrin::updater {
namespace {
namespace fs = std::filesystem;
using testing::slurp;

class ChatBackup : public ::testing::Test {
 protected:
  ChatBackup() { fs::create_directories(backup); }
  // Declared first, because the two paths below are initialized from it.
  testing::StorageFixture storage;
  fs::path installation = storage.base() / "install";
  fs::path backup = storage.root() / "snapshots" / "s";
};

TEST_F(ChatBackup, ManifestOfFourWithNullForAbsentFiles) {
  testing::write_bundle(installation, "1.0.4");
  fs::remove(installation / "tavrin-ai-chat");
  ASSERT_TRUE(backup_chat_files(installation, backup).has_value());
  const std::string bundle_digest = sha256_hex(slurp(installation / "bundle.json"));
  const std::string manifest = slurp(backup / "chat.json");
  // The manifest goes by index: 0 is the absent chat program, 1 is bundle.json. Modes are decimal,
  // so 420 is 0644.
  EXPECT_TRUE(manifest.starts_with(R"([null,{"sha256":")" + bundle_digest + R"(","uid":0,"gid":0,"mode":420},{"sha256":")"))
      << manifest;
  // 493 is 0755. The fixture creates its files without execute bits, so this mode is set by the
  // backup and not copied from the file.
  EXPECT_NE(manifest.find(R"("mode":493})"), std::string::npos);
  EXPECT_FALSE(fs::exists(backup / "chat-0"));
  EXPECT_EQ(slurp(backup / "chat-2"), slurp(installation / "tavrin-ai-server"));
}

TEST_F(ChatBackup, RestorePutsBackProgramsRunnableAndRemovesNewOnes) {
  testing::write_bundle(installation, "1.0.4");
  fs::remove(installation / "tavrin-ai-chat");
  const fs::path share = storage.base() / "share";
  fs::create_directories(share / "applications");
  ::setenv("XDG_DATA_DIRS", (share.string() + ":/usr/share").c_str(), 1);
  ASSERT_TRUE(backup_chat_files(installation, backup).has_value());
  // Brings back the chat program that was absent at backup time, so the restore has a new file to
  // remove.
  testing::write_bundle(installation, "1.0.5");
  std::ofstream(share / "applications" / "tavrin-ai-chat.desktop") << "[Desktop Entry]\n";
  ASSERT_EQ(::chown((installation / "tavrin-ai-server").c_str(), 1234, 1234), 0);
  // The second round restores over an already restored folder: it must succeed with nothing left
  // to remove.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(restore_chat_backup(installation, backup).has_value());
    EXPECT_FALSE(fs::exists(installation / "tavrin-ai-chat"));
    EXPECT_FALSE(fs::exists(share / "applications" / "tavrin-ai-chat.desktop"));
    EXPECT_EQ(slurp(installation / "tavrin-ai-server"), testing::bundle_component_text("tavrin-ai-server", "1.0.4"));
    struct stat info {};
    ASSERT_EQ(::stat((installation / "tavrin-ai-server").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(info.st_uid, 0u);
    ASSERT_EQ(::stat((installation / "bundle.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  }
  ::unsetenv("XDG_DATA_DIRS");
}

TEST_F(ChatBackup, RestoreRefusesAlteredCopiesAndBadManifests) {
  testing::write_bundle(installation, "1.0.4");
  ASSERT_TRUE(backup_chat_files(installation, backup).has_value());
  testing::write_bundle(installation, "1.0.5");
  // Changed after the backup, so the copy no longer matches the digest in the manifest.
  std::ofstream(backup / "chat-2", std::ios::trunc) << "altered";
  EXPECT_EQ(restore_chat_backup(installation, backup).error(), "UPDATE_BACKUP_INVALID");
  // Lower indexes were restored, the altered one left as it was.
  EXPECT_EQ(slurp(installation / "bundle.json").find("1.0.4") != std::string::npos, true);
  // The server program is index 2, after bundle.json at 1, and keeps its 1.0.5 text.
  EXPECT_EQ(slurp(installation / "tavrin-ai-server"), testing::bundle_component_text("tavrin-ai-server", "1.0.5"));
  // Well-formed JSON, but three entries where four are required.
  std::ofstream(backup / "chat.json", std::ios::trunc) << "[null,null,null]";
  EXPECT_EQ(restore_chat_backup(installation, backup).error(), "UPDATE_BACKUP_INVALID");
  fs::remove(backup / "chat.json");
  EXPECT_EQ(restore_chat_backup(installation, backup).error(), "UPDATE_BACKUP_INVALID");
}

TEST_F(ChatBackup, BackupRefusesLinksAndOversizedFiles) {
  testing::write_bundle(installation, "1.0.4");
  fs::remove(installation / "bundle.json");
  // The link leads to a regular file in the same folder, so it is the link itself that is refused.
  fs::create_symlink(installation / "tavrin-ai-chat", installation / "bundle.json");
  EXPECT_EQ(backup_chat_files(installation, backup).error(), "UPDATE_BACKUP_UNSAFE");
  // With the link gone, bundle.json is merely absent, which a backup allows, so the size is the
  // only thing left to refuse.
  fs::remove(installation / "bundle.json");
  fs::resize_file(installation / "tavrin-ai-updater", installation_file_limit + 1);
  EXPECT_EQ(backup_chat_files(installation, backup).error(), "UPDATE_BACKUP_TOO_LARGE");
}

}  // namespace
}  // namespace tavrin::updater
