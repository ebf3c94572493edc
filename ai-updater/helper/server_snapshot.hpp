#pragma once
// The server's six data files copied into a transaction's snapshot folder
// before an installation, with the manifest `snapshot.json` as the commit
// point, and put back byte for byte when the update is rolled back.
#include <filesystem>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

inline constexpr std::size_t data_file_limit = 4'194'304;

// "UPDATE_BACKUP_UNSAFE", "UPDATE_BACKUP_TOO_LARGE", "UPDATE_BACKUP_FAILED" or
// the storage code of the snapshot folder.
CodeResult<void> snapshot_server_data(const std::filesystem::path& data_folder,
                                      const std::filesystem::path& snapshot_folder);

// Restored files belong to the data folder's owner with mode 0600; a file
// absent at snapshot time is removed. "UPDATE_BACKUP_UNSAFE",
// "UPDATE_BACKUP_MISSING", "UPDATE_BACKUP_INVALID", "UPDATE_RESTORE_FAILED".
// Idempotent: a cut restore is simply run again.
CodeResult<void> restore_server_data(const std::filesystem::path& data_folder,
                                     const std::filesystem::path& snapshot_folder);

}  // namespace tavrin::updater
