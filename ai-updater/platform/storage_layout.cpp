/*
 * Removes old entries below the storage root while keeping to that root. Pruning lists one folder,
 * passes over the kept names and those the updater would not have made, and hands the rest to the
 * recursive removal. That removal resolves and checks each path anew at every level, then unlinks
 * by single name relative to a held parent folder. Nothing is rolled back: the first error ends
 * the work with part of the tree already gone.
 */
#include "ai-updater/platform/storage_layout.hpp"

#include <cerrno>

#include "ai-updater/platform/failure_cause.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ai-core/json/json.hpp"
#include "ai-core/text.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/version.hpp"
#include "ai-updater/platform/safe_files.hpp"
#include "ai-updater/platform/service_log.hpp"

namespace tavrin::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view unsafe = "UPDATE_STORAGE_UNSAFE";
constexpr std::string_view cleanup_failed = "UPDATE_CACHE_CLEANUP_FAILED";

// The entry names of a held folder, "." and ".." left out.
CodeResult<std::vector<std::string>> entry_names(const platform::SafeDirectory& folder) {
  // Opens the folder again instead of using its own descriptor: closedir closes the descriptor it
  // was given, and the caller's must stay open with its read position unchanged.
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return code(std::string(cleanup_failed));
  DIR* listing = ::fdopendir(fd);
  // fdopendir takes over the descriptor only when it succeeds, so here it still has to be closed
  // by hand.
  if (listing == nullptr) {
    ::close(fd);
    return code(std::string(cleanup_failed));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared again after each entry because storing the name may set it.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Read before closedir, which may change errno.
  const bool failed = errno != 0;
  ::closedir(listing);
  if (failed) return code(std::string(cleanup_failed));
  return names;
}

// Compares by component and wants at least one more: below "/s/cache" lies "/s/cache/1.0", but
// neither "/s/cache" itself nor "/s/cache2/1.0".
bool strictly_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end() && !p->empty();
}

// Whether the name is one the updater gives the folder's entries.
bool made_by_updater(std::string_view folder, bool uuid_named, const std::string& name) {
  if (!json::is_valid_utf8(name)) return false;
  if (uuid_named) return is_uuid_text(name);
  if (folder == "cache") return parse_version(name).has_value();
  // Folders other than "cache" without UUID names have no naming rule, so any valid UTF-8 name
  // counts as the updater's.
  return true;
}

// A path as a line shows it: control bytes, and the bytes of a name that is
// not UTF-8, as '?'.
std::string shown_name(const fs::path& path) {
  std::string text = one_line(path.string());
  if (!json::is_valid_utf8(text))
    std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }, '?');
  return text;
}

}  // namespace

fs::path cached_package_path(std::string_view version) {
  return platform::storage_root() / "cache" / std::string(version) / "package.deb";
}

CodeResult<void> remove_tree(const fs::path& root, const fs::path& path) {
  struct stat info {};
  // lstat looks at the entry itself, so a link is refused here before canonical would resolve it
  // to its target.
  if (::lstat(path.c_str(), &info) != 0) return code(std::string(cleanup_failed));
  if (S_ISLNK(info.st_mode)) return code(std::string(unsafe));
  std::error_code error;
  const fs::path real_path = fs::canonical(path, error);
  if (error) return code(std::string(unsafe));
  const fs::path real_root = fs::canonical(root, error);
  // Tested on the resolved paths, so ".." or a link higher up cannot make a place outside the root
  // look as if it were inside.
  if (error || !strictly_below(real_path, real_root)) return code(std::string(unsafe));
  auto parent = open_safe_folder(real_path.parent_path());
  if (!parent) return code(std::string(unsafe));
  const std::string name = real_path.filename().native();
  if (S_ISDIR(info.st_mode)) {
    {
      auto folder = open_safe_folder(real_path);
      if (!folder) return code(std::string(unsafe));
      // The names are collected before anything is removed, so the listing is not read while it
      // changes. The enclosing block closes the folder before it is removed itself.
      auto names = entry_names(*folder);
      if (!names) return std::unexpected(names.error());
      for (const std::string& entry : *names) {
        if (auto removed = remove_tree(root, real_path / entry); !removed) return removed;
      }
    }
    if (::unlinkat(parent->fd(), name.c_str(), AT_REMOVEDIR) != 0) return code(std::string(cleanup_failed));
    return {};
  }
  // Opened only for its checks: a file with a second hard link, or one that is not a regular file,
  // is refused instead of unlinked.
  if (!open_safe_file(*parent, name)) return code(std::string(unsafe));
  if (::unlinkat(parent->fd(), name.c_str(), 0) != 0) return code(std::string(cleanup_failed));
  return {};
}

CodeResult<void> prune_update_storage(std::string_view folder, const std::vector<std::string>& kept,
                                      bool uuid_names) {
  const fs::path dir = platform::storage_root() / std::string(folder);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return {};
  auto held = open_safe_folder(dir);
  if (!held) return failed_on(dir, unsafe);
  auto names = entry_names(*held);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    // Comes before the test of the name, so a kept entry is never logged as foreign, whatever it
    // is called.
    if (std::find(kept.begin(), kept.end(), name) != kept.end()) continue;
    const bool uuid_named = uuid_names || folder == "snapshots";
    // Not of the updater's making (a file an administrator left, say): it
    // stays, and the update goes on.
    if (!made_by_updater(folder, uuid_named, name)) {
      log_line("The updater's storage holds " + shown_name(dir / name) + ", which is no " +
               (uuid_named ? "update's" : "release's") + " folder: the update leaves it as it is.");
      continue;
    }
    if (auto removed = remove_tree(dir, dir / name); !removed) {
      note_failure_cause(dir / name, std::error_code(errno, std::generic_category()));
      return removed;
    }
  }
  return {};
}

}  // namespace tavrin::updater
