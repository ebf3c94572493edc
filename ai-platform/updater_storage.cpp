/*
 * Keeps the updater's storage to root alone by checking owner, mode bits, access lists and links.
 * create_storage_directory makes a folder if it is missing, then puts new and existing ones
 * through the same checks, ending in verify_storage_acl. Refusals carry a short code as the error
 * string.
 */
#include "ai-platform/updater_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-platform/safe_directory.hpp"

namespace tavrin::platform {

namespace {

constexpr std::string_view not_installed = "UPDATER_NOT_INSTALLED";
constexpr std::string_view unsafe = "UPDATE_STORAGE_UNSAFE";

std::unexpected<std::string> refuse(std::string_view code) { return std::unexpected(std::string(code)); }

bool has_access_list(const std::filesystem::path& path) {
  // With no buffer the call returns just the size of the value, or -1 when the attribute is
  // absent.
  const ssize_t size = ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
  return size > 0;
}

}  // namespace

std::filesystem::path storage_root() { return system_data_folder() / "Tavrin-AI-Server-Updater"; }

std::expected<void, std::string> verify_storage_acl(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return refuse(not_installed);
  // Mode 0750 leaves 050 under the mask 077 and is refused; 0700 leaves 0 and passes.
  if (S_ISLNK(info.st_mode) || info.st_uid != 0 || (info.st_mode & 077) != 0 || has_access_list(path))
    return refuse(unsafe);
  return {};
}

std::expected<void, std::string> create_storage_directory(const std::filesystem::path& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return refuse("UPDATE_STORAGE_UNAVAILABLE");
    if (!create_protected_directories(folder)) return refuse("UPDATE_STORAGE_UNAVAILABLE");
    // Only a folder made here is given to root; an existing one with another owner is refused
    // below, not changed.
    if (::chown(folder.c_str(), 0, 0) != 0) return refuse(unsafe);
  }
  // No level of the way may be a link.
  auto opened = open_safe_directory(folder);
  if (!opened) return refuse(unsafe);
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return refuse(unsafe);
  return verify_storage_acl(folder);
}

std::expected<void, std::string> protect_storage_file(const std::filesystem::path& file) {
  // Owner and mode are set through this descriptor, so both changes reach the file that was opened
  // even if its name is replaced meanwhile.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return refuse(unsafe);
  if (::fchown(fd.get(), 0, 0) != 0 || ::fchmod(fd.get(), 0600) != 0) return refuse(unsafe);
  return {};
}

std::expected<void, std::string> require_elevation() {
  if (::geteuid() != 0) return refuse("UPDATE_ADMIN_REQUIRED");
  return {};
}

bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {};
  struct stat second {};
  // stat follows links, which process_image_matches needs: /proc/<pid>/exe is itself a link to the
  // image.
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool process_image_matches(pid_t pid, const std::filesystem::path& path) {
  return pid > 0 && same_file_path("/proc/" + std::to_string(pid) + "/exe", path);
}

}  // namespace tavrin::platform
