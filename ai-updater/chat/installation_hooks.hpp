#pragma once
// The installer's hooks around an installation: a backup folder of the four
// installation files with the installed server version, and its restore with
// the services stopped around it and the restored version checked.
#include <filesystem>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// `--snapshot-common`: "UPDATE_BACKUP_EXISTS" for an existing folder.
CodeResult<void> snapshot_common(const std::filesystem::path& installation, const std::filesystem::path& backup);

// `--restore-common-guarded` (an installer's guard holds the chat
// coordination); `--restore-common` takes it around the same restore.
CodeResult<void> restore_installation_backup(const std::filesystem::path& installation,
                                             const std::filesystem::path& backup);
CodeResult<void> restore_common(const std::filesystem::path& installation, const std::filesystem::path& backup);

}  // namespace tavrin::updater
