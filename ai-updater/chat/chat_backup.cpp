/*
 * Saves a fixed list of installed files to a backup folder and puts them back later.
 * backup_chat_files names each copy by its place in installation_backup_files (chat-0, chat-1) and
 * writes chat.json with one entry a place, empty for a file that was absent. restore_chat_backup
 * reads that manifest, then writes back or removes each file in the same order, so the list's
 * order and length must match between backup and restore. A restore that fails part-way leaves the
 * earlier files already changed.
 */
#include "ai-updater/chat/chat_backup.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-updater/chat/installed_bundle.hpp"
#include "ai-updater/contract/backup_manifests.hpp"
#include "ai-updater/helper/kill_points.hpp"
#include "ai-updater/platform/safe_files.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

std::string copy_name(std::size_t index) { return "chat-" + std::to_string(index); }

CodeResult<std::optional<BackupFile>> back_up_one(const platform::SafeDirectory& installation, const fs::path& backup,
                                                  std::size_t index) {
  const InstallationFile& file = installation_backup_files[index];
  auto fd = open_safe_file(installation, file.name);
  if (!fd) {
    // Absence is recorded as an empty entry, which makes the restore remove the file if it has
    // appeared since. Any other failure to open stops the backup.
    if (fd.error() == "UPDATE_FILE_MISSING") return std::optional<BackupFile>();
    return code("UPDATE_BACKUP_UNSAFE");
  }
  // One byte more than the limit is asked for, to tell a file at the limit from a longer one: if
  // the limit were 10, 10 bytes would pass and 11 be refused.
  auto bytes = platform::read_at_most(*fd, installation_file_limit + 1);
  if (!bytes) return code("UPDATE_BACKUP_FAILED");
  if (bytes->size() > installation_file_limit) return code("UPDATE_BACKUP_TOO_LARGE");
  if (!platform::write_file_atomically(backup / copy_name(index), *bytes)) return code("UPDATE_BACKUP_FAILED");
  // The mode comes from the list, not from the file on disk.
  return std::optional<BackupFile>(BackupFile{sha256_hex(*bytes), 0, 0, file.mode});
}

CodeResult<void> restore_one(const platform::SafeDirectory& installation, const fs::path& installation_folder,
                             const platform::SafeDirectory& backup, std::size_t index,
                             const std::optional<BackupFile>& entry) {
  const std::string_view name = installation_backup_files[index].name;
  if (!entry) {
    if (!remove_safe_file(installation, name)) return code("UPDATE_RESTORE_FAILED");
    return {};
  }
  auto copy = open_safe_file(backup, copy_name(index));
  if (!copy) return code("UPDATE_BACKUP_INVALID");
  auto bytes = platform::read_at_most(*copy, installation_file_limit + 1);
  if (!bytes || bytes->size() > installation_file_limit) return code("UPDATE_BACKUP_INVALID");
  // Checked before the installed file is touched. A mode above 0777 would carry setuid, setgid or
  // sticky bits, so 04755 is refused.
  if (sha256_hex(*bytes) != entry->sha256 || entry->mode > 0777) return code("UPDATE_BACKUP_INVALID");
  // Programs run as root's with their recorded mode, whoever installed them.
  if (!replace_safe_file(installation, name, *bytes, FileOwner{0, 0, static_cast<mode_t>(entry->mode)})) {
    return code("UPDATE_RESTORE_FAILED");
  }
  // The file is read back by its path, so success means the installed file has the recorded
  // digest.
  auto digest = installed_file_digest(installation_folder / std::string(name));
  if (!digest) return std::unexpected(digest.error());
  if (*digest != entry->sha256) return code("UPDATE_RESTORE_FAILED");
  return {};
}

}  // namespace

// Takes only the first folder of XDG_DATA_DIRS: "/a:/b" gives /a. Unset, empty or starting with a
// colon, it gives /usr/share.
fs::path chat_menu_entry_path() {
  fs::path base = "/usr/share";
  if (const char* dirs = std::getenv("XDG_DATA_DIRS"); dirs != nullptr && *dirs != '\0') {
    const std::string_view text = dirs;
    const std::string_view first = text.substr(0, text.find(':'));
    if (!first.empty()) base = std::string(first);
  }
  return base / "applications" / "tavrin-ai-chat.desktop";
}

CodeResult<void> backup_chat_files(const fs::path& installation, const fs::path& backup) {
  auto folder = open_safe_folder(installation);
  if (!folder) return code("UPDATE_BACKUP_UNSAFE");
  ChatBackupManifest manifest;
  for (std::size_t index = 0; index < installation_backup_files.size(); ++index) {
    auto entry = back_up_one(*folder, backup, index);
    if (!entry) return std::unexpected(entry.error());
    manifest.push_back(std::move(*entry));
  }
  // Written after the copies, so a backup into a new folder that stops half-way has no manifest
  // and the restore refuses it.
  const auto text = serialize_chat_backup_manifest(manifest);
  if (!text || !platform::write_file_atomically(backup / "chat.json", *text)) return code("UPDATE_BACKUP_FAILED");
  return {};
}

CodeResult<void> restore_chat_backup(const fs::path& installation, const fs::path& backup) {
  auto backup_folder = open_safe_folder(backup);
  if (!backup_folder) return code("UPDATE_BACKUP_INVALID");
  auto manifest_file = open_safe_file(*backup_folder, "chat.json");
  if (!manifest_file) return code("UPDATE_BACKUP_INVALID");
  auto manifest = parse_chat_backup_manifest(std::move(*manifest_file));
  // The size check also keeps the indexing below within the manifest.
  if (!manifest || manifest->size() != installation_backup_files.size()) return code("UPDATE_BACKUP_INVALID");
  auto folder = open_safe_folder(installation);
  if (!folder) return code("UPDATE_BACKUP_UNSAFE");
  for (std::size_t index = 0; index < installation_backup_files.size(); ++index) {
    kill_point("restore-program-" + std::to_string(index));
    if (auto restored = restore_one(*folder, installation, *backup_folder, index, (*manifest)[index]); !restored) {
      return restored;
    }
  }
  // The first listed file was absent at backup time, so the menu entry goes too; one that is
  // already missing is no error.
  if (!(*manifest)[0]) {
    const fs::path entry = chat_menu_entry_path();
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return code("UPDATE_RESTORE_FAILED");
  }
  return {};
}

}  // namespace tavrin::updater
