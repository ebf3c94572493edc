#pragma once
// The updater's protected storage, which the server's firewall commands
// share with the updater: its root, the checks that a path there is safe
// (owned by root, no group or other access, no access list, no link) and the
// ways folders and files there are made so.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::platform {

// "Tavrin-AI-Server-Updater" under the system data folder (data_paths.hpp).
std::filesystem::path storage_root();

// UPDATER_NOT_INSTALLED when the path cannot be examined; UPDATE_STORAGE_UNSAFE
// for a link, another owner than root, any group or other permission bit, or
// an access list.
std::expected<void, std::string> verify_storage_acl(const std::filesystem::path& path);

// Creates the folder and its missing parents (0700, root's) or checks an
// existing one like verify_storage_acl; a link anywhere on the way or an
// unsafe folder is UPDATE_STORAGE_UNSAFE, a failure to create it
// UPDATE_STORAGE_UNAVAILABLE.
std::expected<void, std::string> create_storage_directory(const std::filesystem::path& folder);

// Root's, mode 0600, never through a link; UPDATE_STORAGE_UNSAFE otherwise.
std::expected<void, std::string> protect_storage_file(const std::filesystem::path& file);

// The process runs with an effective user id of 0; else UPDATE_ADMIN_REQUIRED.
std::expected<void, std::string> require_elevation();

// Both paths name one file: same device and inode. False when either cannot be examined.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The image of process `pid` (/proc/<pid>/exe) is the file `path`.
bool process_image_matches(pid_t pid, const std::filesystem::path& path);

}  // namespace tavrin::platform
