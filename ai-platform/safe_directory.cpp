/*
 * Walks an absolute path from the root, looking up each name relative to the descriptor opened
 * just before it, and refuses links. The descriptors collect in a local vector and pass to the
 * returned SafeDirectory, whose last one then anchors the creation of subfolders.
 */
#include "ai-platform/safe_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<DirectoryFailure> refused(std::string reason) {
  return std::unexpected(DirectoryFailure{std::make_error_code(std::errc::operation_not_permitted), std::move(reason)});
}

// Must run before any other system call, since it reads errno; as an argument to fail it is
// evaluated before the closes there.
std::unexpected<DirectoryFailure> os_failure() {
  return std::unexpected(DirectoryFailure{std::error_code(errno, std::generic_category()), {}});
}

}  // namespace

SafeDirectory::~SafeDirectory() {
  for (int fd : levels_) ::close(fd);
}

std::expected<SafeDirectory, DirectoryFailure> open_safe_directory(const fs::path& folder) {
  if (!folder.is_absolute()) return refused("UPDATE_DIRECTORY_RELATIVE");
  std::vector<int> levels;
  auto fail = [&levels](std::unexpected<DirectoryFailure> failure) {
    for (int fd : levels) ::close(fd);
    return failure;
  };
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return os_failure();
  levels.push_back(root);
  // For "/var/lib/" the parts are "var", "lib" and an empty one, leaving three descriptors with
  // lib's last.
  for (const auto& part : folder.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    if (part == "." || part == "..") return fail(refused("UPDATE_DIRECTORY_UNSAFE"));
    struct stat info {};
    if (::fstatat(levels.back(), part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_failure());
    if (S_ISLNK(info.st_mode)) return fail(refused("UPDATE_DIRECTORY_LINKED"));
    if (!S_ISDIR(info.st_mode)) return fail(refused("UPDATE_DIRECTORY_UNSAFE"));
    // The entry may have been swapped since fstatat, so O_NOFOLLOW and O_DIRECTORY check again in
    // the open itself.
    const int next = ::openat(levels.back(), part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      if (errno == ENOTDIR || errno == ELOOP) return fail(refused("UPDATE_DIRECTORY_LINKED"));
      return fail(os_failure());
    }
    levels.push_back(next);
  }
  return SafeDirectory(std::move(levels));
}

std::expected<void, DirectoryFailure> create_safe_subdirectory(const SafeDirectory& parent, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos)
    return refused("DIRECTORY_NAME_INVALID");
  // A string_view need not end in a null byte, which mkdirat requires.
  const std::string text(name);
  if (::mkdirat(parent.fd(), text.c_str(), 0700) != 0) return os_failure();
  return {};
}

}  // namespace tavrin::platform
