/*
 * Loads a cached release in steps that build on each other: version text, folder, release.json,
 * signed manifest, then package. The first failure returns its code and ends the check.
 */
#include "ai-updater/contract/cached_release.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "ai-platform/safe_directory.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/release_rules.hpp"
#include "ai-updater/contract/version.hpp"

namespace tavrin::updater {

CodeResult<Release> verify_cached_release(std::string_view version, std::string_view release_key) {
  // Comes first because the text becomes a folder name in the path below.
  if (auto parsed = parse_version(version); !parsed) return std::unexpected(parsed.error());
  const auto folder_path = platform::storage_root() / "cache" / std::string(version);
  auto folder = platform::open_safe_directory(folder_path);
  if (!folder) return code("UPDATE_CACHE_MISSING");
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO from blocking the
  // call before the type check.
  platform::UniqueFd file(::openat(folder->fd(), "release.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
    return code("UPDATE_CACHE_MISSING");
  auto signed_release = parse_cached_signed_release(std::move(file));
  if (!signed_release) return code("UPDATE_CACHE_INVALID");
  auto key = parse_trusted_key(release_key);
  if (!key) return std::unexpected(key.error());
  auto release = verify_release_manifest(*signed_release, *key, linux_target);
  if (!release) return std::unexpected(release.error());
  if (release->version != version) return code("UPDATE_CACHE_INVALID");
  // A package that is not there is a cache to fetch again, not a file to distrust.
  struct stat package_info {};
  // Only ENOENT counts as missing; other errors fall through to the package verification, which
  // reports its own code.
  if (::fstatat(folder->fd(), "package.deb", &package_info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    return code("UPDATE_CACHE_MISSING");
  if (auto package = verify_package_file(folder_path / "package.deb", *release, *key); !package)
    return std::unexpected(package.error());
  return std::move(*release);
}

}  // namespace tavrin::updater
