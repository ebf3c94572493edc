/*
 * Saves an installation to a backup folder before an update and puts it back later. The snapshot
 * stores the installation files first and then previous-version.json, which records the server
 * version or that no server was there. A restore reads that record before it touches anything, and
 * the record also decides whether the services are started and checked at the end. restore_common
 * runs the same restore while it holds the chat coordination itself.
 */
#include "ai-updater/chat/installation_hooks.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/chat/chat_backup.hpp"
#include "ai-updater/chat/chat_coordination.hpp"
#include "ai-updater/contract/server_documents.hpp"
#include "ai-updater/helper/health_check.hpp"
#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/safe_files.hpp"
#include "ai-updater/platform/service_control.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

// An empty optional means that no server is installed, which is no error. Any failure of stat
// counts as that, while a server that is there but gives no version fails the call.
CodeResult<std::optional<std::string>> installed_version_of(const fs::path& installation) {
  const fs::path server = installation / "tavrin-ai-server";
  struct stat info {};
  if (::stat(server.c_str(), &info) != 0) return std::optional<std::string>();
  auto version = installed_server_version(server);
  if (!version) return std::unexpected(version.error());
  return std::optional<std::string>(std::move(*version));
}

CodeResult<std::optional<std::string>> read_previous_version(const fs::path& backup) {
  auto file = open_without_following(backup / "previous-version.json");
  if (!file) return code("UPDATE_BACKUP_INVALID");
  auto version = parse_previous_version_json(std::move(*file));
  if (!version) return code("UPDATE_BACKUP_INVALID");
  return std::move(*version);
}

}  // namespace

CodeResult<void> snapshot_common(const fs::path& installation, const fs::path& backup) {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  struct stat info {};
  // lstat does not follow links, so even a dangling link under this name counts as an existing
  // backup.
  if (::lstat(backup.c_str(), &info) == 0) return code("UPDATE_BACKUP_EXISTS");
  if (auto root = platform::create_storage_directory(platform::storage_root()); !root) return code(root.error());
  if (auto folder = platform::create_storage_directory(backup); !folder) return code(folder.error());
  if (auto saved = backup_chat_files(installation, backup); !saved) return saved;
  auto version = installed_version_of(installation);
  if (!version) return std::unexpected(version.error());
  const auto text = serialize_previous_version(*version);
  const fs::path file = backup / "previous-version.json";
  if (!text || !platform::write_file_atomically(file, *text)) return code("UPDATE_JOURNAL_FAILED");
  if (auto protected_file = platform::protect_storage_file(file); !protected_file) return code(protected_file.error());
  return {};
}

CodeResult<void> restore_installation_backup(const fs::path& installation, const fs::path& backup) {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  if (auto safe = platform::verify_storage_acl(backup); !safe) return code(safe.error());
  // Read before the services stop, so a backup without a readable record is refused while they
  // still run.
  auto previous = read_previous_version(backup);
  if (!previous) return std::unexpected(previous.error());
  if (auto stopped = stop_server_services(); !stopped) return stopped;
  if (auto restored = restore_chat_backup(installation, backup); !restored) return restored;
  // With no server at backup time there is nothing to start or check, so the services stay
  // stopped.
  if (!*previous) return {};
  if (auto started = start_server_services(); !started) return started;
  return verify_installed_common(**previous);
}

CodeResult<void> restore_common(const fs::path& installation, const fs::path& backup) {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  // The locks live until this function returns and so cover the whole restore, including the start
  // and the version check.
  auto locks = take_chat_coordination(installation);
  if (!locks) return std::unexpected(locks.error());
  return restore_installation_backup(installation, backup);
}

}  // namespace tavrin::updater
