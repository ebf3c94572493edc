#pragma once
// The four files that carry an installation (the three programs and
// bundle.json) copied into a backup folder with the manifest chat.json, and
// put back byte for byte, each verified before it replaces anything.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

struct InstallationFile {
  std::string_view name;
  std::uint32_t mode;
};
inline constexpr std::array<InstallationFile, 4> installation_backup_files{{
    {"tavrin-ai-chat", 0755}, {"bundle.json", 0644}, {"tavrin-ai-server", 0755}, {"tavrin-ai-updater", 0755}}};

inline constexpr std::size_t installation_file_limit = 104'857'600;

// "UPDATE_BACKUP_UNSAFE", "UPDATE_BACKUP_FAILED" or "UPDATE_BACKUP_TOO_LARGE".
CodeResult<void> backup_chat_files(const std::filesystem::path& installation, const std::filesystem::path& backup);

// Restored files are root's with the recorded mode; a file absent at backup
// time is removed, and without a chat program its menu entry too.
// "UPDATE_BACKUP_INVALID", "UPDATE_BACKUP_UNSAFE", "UPDATE_RESTORE_FAILED" or
// the code of the read-back digest.
CodeResult<void> restore_chat_backup(const std::filesystem::path& installation, const std::filesystem::path& backup);

// The chat program's menu entry: applications/tavrin-ai-chat.desktop under
// the first folder of XDG_DATA_DIRS (unset: /usr/share).
std::filesystem::path chat_menu_entry_path();

}  // namespace tavrin::updater
