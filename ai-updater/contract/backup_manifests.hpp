#pragma once
// The snapshot manifest (snapshot.json: six entries for the server's data
// files) and the chat backup manifest (chat.json: four optional files of the
// installation folder). Keys the records do not declare are ignored.
#include <boost/describe.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/json/record.hpp"
#include "ai-platform/process_launcher.hpp"

namespace tavrin::updater {

struct Entry {
  std::string name;
  bool existed = false;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
  std::string sha256;  // empty when the file did not exist

  static constexpr bool skip_unknown_members = true;
  static constexpr std::string_view record_name = "Entry";
  bool operator==(const Entry&) const = default;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (name, existed, uid, gid, mode, sha256))

struct BackupFile {
  std::string sha256;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::string_view record_name = "BackupFile";
  bool operator==(const BackupFile&) const = default;
};
BOOST_DESCRIBE_STRUCT(BackupFile, (), (sha256, uid, gid, mode))

using SnapshotManifest = std::vector<Entry>;
using ChatBackupManifest = std::vector<std::optional<BackupFile>>;

// The data files a snapshot holds, in manifest order; entry i is copied as "i".
inline constexpr std::array<std::string_view, 6> snapshot_file_names{
    "settings.json", "security.json", "profiles.json", "tls/state.json", "tls/cert.pem", "tls/key.pem"};

inline constexpr std::size_t snapshot_manifest_limit = 65536;
inline constexpr std::size_t chat_backup_manifest_limit = 4096;

// From the first 65,536 (4,096) bytes of the open file, which is closed.
std::expected<SnapshotManifest, json::DecodeFault> parse_snapshot_manifest(platform::UniqueFd file);
std::expected<ChatBackupManifest, json::DecodeFault> parse_chat_backup_manifest(platform::UniqueFd file);

// Compact arrays, a missing chat file as null; none when a text is not UTF-8.
std::optional<std::string> serialize_snapshot_manifest(const SnapshotManifest& manifest);
std::optional<std::string> serialize_chat_backup_manifest(const ChatBackupManifest& manifest);

}  // namespace tavrin::updater
