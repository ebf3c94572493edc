/*
 * Checks snapshot_server_data and restore_server_data against real files in a storage fixture. A
 * snapshot copies up to six fixed data files into a folder and describes them in snapshot.json; a
 * restore reads that manifest and writes the copies back into the data folder. The tests change
 * the data or the snapshot between the two calls, then compare bytes, owner, mode or error code.
 * They need to run as root, since the expected manifest names owner 0 and one test gives a folder
 * to another owner.
 */
#include "ai-updater/helper/server_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai-core/tokens.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"

namespace tavrin::updater {
namespace {
namespace fs = std::filesystem;
using testing::slurp;

// Order matters: the index is the file name of the copy in the snapshot, the digit in the test
// contents and the order in which a restore works. So tls/cert.pem is copy "4" with the bytes "old
// 4".
constexpr std::array<std::string_view, 6> names{"settings.json", "security.json", "profiles.json",
                                                "tls/state.json", "tls/cert.pem",  "tls/key.pem"};

// Truncating keeps the mode and owner of an existing file, so a later put changes its bytes alone.
// The stream is a temporary, closed and flushed at the end of its statement, before the caller
// reads the file.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Stat {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
// lstat reports a link itself, not its target. The mask drops the file type bits, so a regular
// file of mode 0100600 yields 0600. If lstat fails, the zeroed struct gives owner 0, which cannot
// pass for the expected 1234.
Stat stat_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

class ServerSnapshot : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, in their declared order, so data
  // already holds its path.
  ServerSnapshot() {
    fs::create_directories(data);
    for (std::size_t i = 0; i < names.size(); ++i) put(data / names[i], "old " + std::to_string(i));
  }

  testing::StorageFixture storage;
  fs::path data = storage.base() / "data";
  fs::path snapshot = storage.root() / "snapshots" / "0b6f3c52-8f0e-4b5e-9a43-3c1f9d2e7a10";
};

TEST_F(ServerSnapshot, ManifestListsSixEntriesAndAbsentFiles) {
  fs::remove(data / "profiles.json");
  ASSERT_TRUE(snapshot_server_data(data, snapshot).has_value());
  std::string expected = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool existed = i != 2;
    const std::string digest = existed ? sha256_hex("old " + std::to_string(i)) : "";
    if (i) expected += ",";
    // 384 is octal 0600 in decimal. An absent file is listed with the same owner and mode as a
    // present one.
    expected += R"({"name":")" + std::string(names[i]) + R"(","existed":)" + (existed ? "true" : "false") +
                R"(,"uid":0,"gid":0,"mode":384,"sha256":")" + digest + R"("})";
  }
  expected += "]";
  EXPECT_EQ(slurp(snapshot / "snapshot.json"), expected);
  EXPECT_EQ(slurp(snapshot / "4"), "old 4");
  EXPECT_FALSE(fs::exists(snapshot / "2"));
}

TEST_F(ServerSnapshot, DataFolderWithoutTlsRecordsThreeAbsentEntries) {
  fs::remove_all(data / "tls");
  ASSERT_TRUE(snapshot_server_data(data, snapshot).has_value());
  const std::string manifest = slurp(snapshot / "snapshot.json");
  EXPECT_NE(manifest.find(R"({"name":"tls/key.pem","existed":false,"uid":0,"gid":0,"mode":384,"sha256":""})"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(snapshot / "3"));
}

TEST_F(ServerSnapshot, RefusesLinkedAndOversizedFiles) {
  struct Case {
    std::string label;
    std::function<void(const fs::path&)> plant;
    std::string code;
  };
  // The hard link case leaves security.json in place and only raises its link count to 2. The tls
  // case keeps its three files reachable, but through a linked folder.
  const std::vector<Case> cases{
      {"symlink", [](const fs::path& d) { fs::remove(d / "settings.json"); fs::create_symlink(d / "profiles.json", d / "settings.json"); },
       "UPDATE_BACKUP_UNSAFE"},
      {"hard link", [](const fs::path& d) { fs::create_hard_link(d / "security.json", d / "elsewhere"); },
       "UPDATE_BACKUP_UNSAFE"},
      {"tls as link", [](const fs::path& d) { fs::rename(d / "tls", d / "real-tls"); fs::create_directory_symlink(d / "real-tls", d / "tls"); },
       "UPDATE_BACKUP_UNSAFE"},
      {"one byte too large", [](const fs::path& d) { put(d / "settings.json", std::string(data_file_limit + 1, 'x')); },
       "UPDATE_BACKUP_TOO_LARGE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::StorageFixture local;
    const fs::path folder = local.base() / "data";
    for (std::size_t i = 0; i < names.size(); ++i) put(folder / names[i], "x");
    c.plant(folder);
    const auto result = snapshot_server_data(folder, local.root() / "snapshots" / "s");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.code);
    // A refused snapshot must leave no manifest: a restore tells a missing snapshot by the absence
    // of snapshot.json.
    EXPECT_FALSE(fs::exists(local.root() / "snapshots" / "s" / "snapshot.json"));
  }
  // The limit is inclusive: exactly data_file_limit bytes pass, one more is refused above.
  put(data / "settings.json", std::string(data_file_limit, 'x'));
  EXPECT_TRUE(snapshot_server_data(data, snapshot).has_value());
}

TEST_F(ServerSnapshot, RestorePutsBackBytesOwnerAndMode) {
  fs::remove(data / "tls" / "cert.pem");
  ASSERT_TRUE(snapshot_server_data(data, snapshot).has_value());
  // What a new version leaves: changed files, a new one, modes of its own.
  ASSERT_EQ(::chown(data.c_str(), 1234, 5678), 0);
  // This also creates tls/cert.pem, absent at the snapshot, which the restore then has to delete.
  for (std::size_t i = 0; i < names.size(); ++i) put(data / names[i], "new " + std::to_string(i));
  fs::permissions(data / "settings.json", fs::perms::all);
  // The second round starts from the restored state, with cert.pem already gone, so a restore must
  // be repeatable.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(restore_server_data(data, snapshot).has_value());
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(names[i]);
      if (i == 4) {
        EXPECT_FALSE(fs::exists(data / names[i]));
        continue;
      }
      EXPECT_EQ(slurp(data / names[i]), "old " + std::to_string(i));
      const Stat info = stat_of(data / names[i]);
      // The snapshot was taken while the files were root's, before the chown, so this owner comes
      // from the data folder as it stands at restore.
      EXPECT_EQ(info.uid, 1234u);
      EXPECT_EQ(info.gid, 5678u);
      EXPECT_EQ(info.mode, 0600u);
    }
  }
}

TEST_F(ServerSnapshot, RestoreRefusesBadManifestsBeforeTouchingData) {
  ASSERT_TRUE(snapshot_server_data(data, snapshot).has_value());
  const std::string manifest = slurp(snapshot / "snapshot.json");
  put(data / "settings.json", "new");
  const std::string second = R"({"name":"security.json")";
  const std::string first = R"({"name":"settings.json")";
  std::string swapped = manifest;
  // Swaps the names of the first two entries and leaves their other fields. After this replace the
  // security.json text occurs twice, so the next search starts one past the first hit to find the
  // original.
  swapped.replace(swapped.find(first), first.size(), second);
  swapped.replace(swapped.find(second, swapped.find(second) + 1), second.size(), first);
  std::string seventh = manifest;
  // With the first closing brace at index k, substr(1, k) is the whole first entry, brace
  // included. It goes in before the final bracket, making seven entries.
  seventh.insert(seventh.size() - 1, "," + manifest.substr(1, manifest.find('}')));
  for (const std::string& bad : {swapped, seventh, std::string("[]"), std::string("not json")}) {
    put(snapshot / "snapshot.json", bad);
    const auto result = restore_server_data(data, snapshot);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "UPDATE_BACKUP_INVALID");
    EXPECT_EQ(slurp(data / "settings.json"), "new");
  }
  fs::remove(snapshot / "snapshot.json");
  EXPECT_EQ(restore_server_data(data, snapshot).error(), "UPDATE_BACKUP_MISSING");
}

TEST_F(ServerSnapshot, RestoreStopsAtAlteredCopyOrMissingTlsFolder) {
  ASSERT_TRUE(snapshot_server_data(data, snapshot).has_value());
  for (std::size_t i = 0; i < names.size(); ++i) put(data / names[i], "new");
  put(snapshot / "1", "tampered");
  EXPECT_EQ(restore_server_data(data, snapshot).error(), "UPDATE_BACKUP_INVALID");
  // Copies are checked one by one in names order: copy 0 is back in place before copy 1 fails. A
  // failed restore can therefore leave old and new files side by side.
  EXPECT_EQ(slurp(data / "settings.json"), "old 0");
  EXPECT_EQ(slurp(data / "security.json"), "new");

  // Written over the earlier snapshot, replacing the altered copy. settings.json holds "old 0" by
  // now, hence the value expected below.
  ASSERT_TRUE(snapshot_server_data(data, snapshot).has_value());
  fs::remove_all(data / "tls");
  put(data / "settings.json", "newer");
  // A restore does not recreate the tls folder. It fails on reaching the first tls entry, after
  // settings.json has been put back.
  EXPECT_EQ(restore_server_data(data, snapshot).error(), "UPDATE_BACKUP_UNSAFE");
  EXPECT_EQ(slurp(data / "settings.json"), "old 0");
  EXPECT_FALSE(fs::exists(data / "tls"));
}

}  // namespace
}  // namespace tavrin::updater
