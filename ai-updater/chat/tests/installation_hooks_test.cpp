/*
 * Takes a snapshot of an installation folder and restores it, partly by direct calls and partly by
 * running the updater program. The fixture writes a 1.0.4 bundle first; a test then alters the
 * folder or the backup and checks the files or codes that result. A restore depends on an earlier
 * snapshot, except where it is refused for lack of privileges.
 */
#include "ai-updater/chat/installation_hooks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai-updater/chat/tests/bundle_fixture.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "test-support/fake_systemd.hpp"
#include "test-support/test_paths.hpp"
#include "test-support/unprivileged.hpp"

namespace tavrin::updater {
namespace {
namespace fs = std::filesystem;
using testing::slurp;

class InstallationHooks : public ::testing::Test {
 protected:
  // Member initialisers run before this body, so installation already has its path here.
  InstallationHooks() { testing::write_bundle(installation, "1.0.4"); }
  testing::ProgramResult updater(const std::vector<std::string>& args, std::vector<std::string> extra = {}) const {
    extra.push_back("TAVRIN_TEST_VAR_LIB=" + storage.program_data().string());
    return testing::run_program_for_test(TAVRIN_TEST_UPDATER, args, extra);
  }
  // Declared first because the initialisers below build their paths from it.
  testing::StorageFixture storage;
  test_support::FakeSystemd systemd{TAVRIN_FAKE_SYSTEMCTL, storage.base() / "systemd"};
  fs::path installation = storage.base() / "install";
  fs::path backup = storage.root() / "backup-1";
};

TEST_F(InstallationHooks, SnapshotRecordsThePreviousVersion) {
  // The installed server answers --version.
  std::ofstream(installation / "tavrin-ai-server", std::ios::trunc) << "#!/bin/sh\necho 1.0.3\n";
  // Writing through a stream grants no execute permission, which the script needs to answer
  // --version.
  fs::permissions(installation / "tavrin-ai-server", fs::perms::owner_all);
  ASSERT_TRUE(snapshot_common(installation, backup).has_value());
  // The bundle says 1.0.4, so 1.0.3 shows that the program's own answer is recorded, as a JSON
  // string without the newline of echo.
  EXPECT_EQ(slurp(backup / "previous-version.json"), "\"1.0.3\"");
  EXPECT_EQ(snapshot_common(installation, backup).error(), "UPDATE_BACKUP_EXISTS");

  fs::remove(installation / "tavrin-ai-server");
  ASSERT_TRUE(snapshot_common(installation, storage.root() / "backup-2").has_value());
  EXPECT_EQ(slurp(storage.root() / "backup-2" / "previous-version.json"), "null");
}

TEST_F(InstallationHooks, RestoreWithoutServerLeavesServicesStopped) {
  fs::remove(installation / "tavrin-ai-server");
  ASSERT_TRUE(snapshot_common(installation, backup).has_value());
  // Puts 1.0.5 files over the snapshotted state, so the chat text below can be 1.0.4 again only
  // through the restore.
  testing::write_bundle(installation, "1.0.5");
  const auto result = updater({"--restore-common-guarded", installation.string(), backup.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(installation / "tavrin-ai-server"));
  EXPECT_EQ(slurp(installation / "tavrin-ai-chat"), testing::bundle_component_text("tavrin-ai-chat", "1.0.4"));
  // The unguarded form takes the chat coordination around it.
  EXPECT_EQ(updater({"--restore-common", installation.string(), backup.string()}).status, 0);
  EXPECT_TRUE(fs::exists(installation / "chat-entry.lock"));
}

TEST_F(InstallationHooks, RestoreRefusesAnUnprotectedOrIncompleteBackup) {
  fs::remove(installation / "tavrin-ai-server");
  ASSERT_TRUE(snapshot_common(installation, backup).has_value());
  fs::remove(backup / "previous-version.json");
  EXPECT_EQ(restore_installation_backup(installation, backup).error(), "UPDATE_BACKUP_INVALID");
  ::chmod(backup.c_str(), 0755);
  // The previous-version file is still missing, yet the code changes: folder permissions are
  // judged before the content.
  EXPECT_EQ(restore_installation_backup(installation, backup).error(), "UPDATE_STORAGE_UNSAFE");
}

// No snapshot is taken here, so the privilege check must answer before the backup is looked at.
TEST_F(InstallationHooks, UnelevatedRestoreTouchesNoLockFile) {
  const auto result =
      test_support::run_as_unprivileged_user(TAVRIN_UPDATER_BINARY, {"--restore-common", installation, backup});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "UPDATE_ADMIN_REQUIRED\n");
  EXPECT_FALSE(fs::exists(installation / "chat-entry.lock"));
}

}  // namespace
}  // namespace tavrin::updater
