/*
 * Holds the snapshot and chat backup manifests to their exact JSON text and to what their readers
 * accept. Records are serialized, compared with literal text, written to a temporary file and read
 * back, so writer and reader are tied to one format. Hand-written documents then go through the
 * same readers to mark the line between tolerated and refused input.
 */
#include <gtest/gtest.h>

#include "ai-updater/contract/backup_manifests.hpp"
#include "ai-updater/contract/tests/contract_test_support.hpp"

using namespace tavrin::updater;
using contract_support::TempFile;

namespace {

// One entry for each known file name, in list order, all marked as not existing. The mode 384 is
// octal 0600.
SnapshotManifest fresh_snapshot() {
  SnapshotManifest manifest;
  for (auto name : snapshot_file_names) manifest.push_back(Entry{std::string(name), false, 0, 0, 384, ""});
  return manifest;
}

}  // namespace

TEST(SnapshotManifest, WrittenCompactAndReadBack) {
  SnapshotManifest manifest = fresh_snapshot();
  manifest[0].existed = true;
  manifest[0].sha256 = std::string(64, 'a');
  const auto text = serialize_snapshot_manifest(manifest);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);
  EXPECT_TRUE(text->starts_with(R"([{"name":"settings.json","existed":true,"uid":0,"gid":0,"mode":384,"sha256":")" +
                                std::string(64, 'a') + R"("},{"name":"security.json")"))
      << *text;
  EXPECT_NE(text->find(R"({"name":"tls/state.json","existed":false,"uid":0,"gid":0,"mode":384,"sha256":""})"),
            std::string::npos);
  const TempFile file(*text);
  EXPECT_EQ(parse_snapshot_manifest(file.open()), manifest);
}

TEST(SnapshotManifest, ExtraKeysIgnoredWrongTypesRefused) {
  const auto read = [](std::string_view text) {
    const TempFile file(text);
    return parse_snapshot_manifest(file.open());
  };
  // A list with a single entry is accepted, so the reader itself does not demand the full set of
  // names.
  const auto ok = read(R"([{"name":"settings.json","existed":false,"uid":0,"gid":0,"mode":384,"sha256":"","x":[{}]}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  // In turn: a boolean given as text, a mode of 2^32 that no longer fits 32 bits, a missing mode,
  // a null entry, and an object where the list belongs.
  for (const std::string text :
       {R"([{"name":"settings.json","existed":"false","uid":0,"gid":0,"mode":384,"sha256":""}])",
        R"([{"name":"settings.json","existed":false,"uid":0,"gid":0,"mode":4294967296,"sha256":""}])",
        R"([{"name":"settings.json","existed":false,"uid":0,"gid":0,"sha256":""}])",
        R"([null])", R"({"name":"settings.json"})"})
    EXPECT_FALSE(read(text)) << text;
}

TEST(ChatBackupManifest, NullStandsForAMissingFile) {
  // The position identifies the file, so a missing one must keep its place as null instead of
  // being dropped. The mode 493 is octal 0755.
  const ChatBackupManifest manifest{BackupFile{std::string(64, 'c'), 0, 0, 493}, std::nullopt,
                                    BackupFile{std::string(64, 'd'), 0, 0, 493}, std::nullopt};
  const auto text = serialize_chat_backup_manifest(manifest);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"sha256":")" + std::string(64, 'c') + R"(","uid":0,"gid":0,"mode":493},null,{"sha256":")" +
                       std::string(64, 'd') + R"(","uid":0,"gid":0,"mode":493},null])");
  const TempFile file(*text);
  EXPECT_EQ(parse_chat_backup_manifest(file.open()), manifest);

  const auto read = [](std::string_view bytes) {
    const TempFile f(bytes);
    return parse_chat_backup_manifest(f.open());
  };
  EXPECT_EQ(read("[null,null,null,null]"), (ChatBackupManifest(4)));
  EXPECT_TRUE(read(R"([{"sha256":"x","uid":0,"gid":0,"mode":512,"owner":"root"}])"));  // the mode is judged on restore
  // The record's fields are fine; it is refused because it stands outside a list.
  EXPECT_FALSE(read(R"({"sha256":"x","uid":0,"gid":0,"mode":420})"));
  // The whole text is valid JSON of 4,211 bytes. The second run of spaces covers bytes 2,107 to
  // 4,206, so a read cut at 4,096 sees no closing bracket.
  std::string long_list = "[" + std::string(2100, ' ') + "null," + std::string(2100, ' ') + "null]";
  EXPECT_FALSE(read(long_list));  // still open at byte 4,096
}
