/*
 * Binds the shared bounded JSON reader and record serializer to the two manifest types, each read
 * under its own byte limit. The parsers take the descriptor by value and move it on, so the caller
 * gives it up even when decoding fails.
 */
#include "ai-updater/contract/backup_manifests.hpp"

#include "ai-updater/contract/json_rules.hpp"

namespace tavrin::updater {

std::expected<SnapshotManifest, json::DecodeFault> parse_snapshot_manifest(platform::UniqueFd file) {
  return read_bounded_json<SnapshotManifest>(std::move(file), snapshot_manifest_limit);
}

std::expected<ChatBackupManifest, json::DecodeFault> parse_chat_backup_manifest(platform::UniqueFd file) {
  return read_bounded_json<ChatBackupManifest>(std::move(file), chat_backup_manifest_limit);
}

std::optional<std::string> serialize_snapshot_manifest(const SnapshotManifest& manifest) {
  return serialize_record(manifest);
}

std::optional<std::string> serialize_chat_backup_manifest(const ChatBackupManifest& manifest) {
  return serialize_record(manifest);
}

}  // namespace tavrin::updater
