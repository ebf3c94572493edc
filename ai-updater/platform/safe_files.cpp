/*
 * Opens, removes and replaces files by a single name inside a folder that is already open, so the
 * path to the folder is not walked again between steps. Each name is checked before use, links are
 * not followed, and what a file is gets tested on the open descriptor, not on its name. Replacing
 * writes a temporary file in the same folder and renames it over the old one.
 */
#include "ai-updater/platform/safe_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ai-core/tokens.hpp"

namespace tavrin::updater {

namespace {

std::string name_text(std::string_view name) { return std::string(name); }

}  // namespace

// One path component and nothing else: "a/b", "..", "." and the empty name are refused, so a name
// cannot lead out of its folder. A backslash is refused too, though Linux allows it in names.
bool is_single_name(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  return !name.empty() && name != "." && name != "..";
}

CodeResult<platform::SafeDirectory> open_safe_folder(const std::filesystem::path& folder) {
  auto opened = platform::open_safe_directory(folder);
  if (opened) return std::move(*opened);
  // The reason given by the platform call is passed on as the code; the general code stands in
  // when there is none.
  if (!opened.error().reason.empty()) return code(opened.error().reason);
  return code("UPDATE_DIRECTORY_UNAVAILABLE");
}

CodeResult<platform::SafeDirectory> open_safe_subdirectory(const std::filesystem::path& folder, std::string_view name) {
  if (!is_single_name(name)) return code("UPDATE_DIRECTORY_UNSAFE");
  return open_safe_folder(folder / name_text(name));
}

CodeResult<void> require_plain_file(const platform::UniqueFd& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return code("UPDATE_FILE_UNAVAILABLE");
  if (!S_ISREG(info.st_mode)) return code("UPDATE_FILE_UNSAFE");
  // A second hard link would let the same content be changed under another name. A count of 0, a
  // file unlinked since it was opened, is refused as well.
  if (info.st_nlink != 1) return code("UPDATE_FILE_LINKED");
  return {};
}

CodeResult<platform::UniqueFd> open_safe_file(const platform::SafeDirectory& folder, std::string_view name) {
  if (!is_single_name(name)) return code("UPDATE_FILE_UNSAFE");
  // O_NONBLOCK: a FIFO planted under the name must not hold the open.
  platform::UniqueFd fd(
      ::openat(folder.fd(), name_text(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // With O_NOFOLLOW a symbolic link as the last component makes the open fail with ELOOP, so a
    // link is told apart from a missing file.
    if (errno == ELOOP) return code("UPDATE_FILE_UNSAFE");
    if (errno == ENOENT) return code("UPDATE_FILE_MISSING");
    return code("UPDATE_FILE_UNAVAILABLE");
  }
  if (auto plain = require_plain_file(fd); !plain) return std::unexpected(plain.error());
  // Reads block as usual from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return code("UPDATE_FILE_UNAVAILABLE");
  return fd;
}

CodeResult<platform::UniqueFd> open_without_following(const std::filesystem::path& file) {
  if (!file.is_absolute()) return code("UPDATE_DIRECTORY_RELATIVE");
  // The root folder is its own parent and has no file name to open. A path ending in a slash
  // passes here, but its empty file name is refused by open_safe_file.
  if (!file.has_parent_path() || file.parent_path() == file) return code("UPDATE_FILE_UNSAFE");
  auto folder = open_safe_folder(file.parent_path());
  if (!folder) return std::unexpected(folder.error());
  return open_safe_file(*folder, file.filename().native());
}

CodeResult<void> remove_safe_file(const platform::SafeDirectory& folder, std::string_view name) {
  if (!is_single_name(name)) return code("UPDATE_FILE_UNSAFE");
  // A file that is already gone counts as removed, so the call can be repeated.
  if (::unlinkat(folder.fd(), name_text(name).c_str(), 0) != 0 && errno != ENOENT)
    return code("UPDATE_FILE_UNAVAILABLE");
  return {};
}

CodeResult<void> replace_safe_file(const platform::SafeDirectory& folder, std::string_view name,
                                   std::string_view bytes) {
  return replace_safe_file(folder, name, bytes, FileOwner{::geteuid(), ::getegid(), 0600});
}

CodeResult<void> replace_safe_file(const platform::SafeDirectory& folder, std::string_view name,
                                   std::string_view bytes, const FileOwner& owner) {
  if (!is_single_name(name)) return code("UPDATE_FILE_UNSAFE");
  const std::string temporary = ".update-" + new_uuid_v4();
  // O_EXCL makes the open fail if the name exists, so the bytes go into a new file. It stays at
  // 0600 until the content is complete.
  platform::UniqueFd fd(
      ::openat(folder.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return code("UPDATE_FILE_UNAVAILABLE");
  std::size_t done = 0;
  // write may take fewer bytes than asked; the loop goes on from where it stopped. Empty content
  // skips it and gives an empty file.
  while (done < bytes.size()) {
    const ssize_t count = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return code("UPDATE_FILE_UNAVAILABLE");
    done += static_cast<std::size_t>(count);
  }
  // Changing the owner usually needs root, so it is skipped when the file is meant for the
  // process's own user and group.
  const bool own = (owner.uid == ::geteuid() && owner.gid == ::getegid()) ||
                   ::fchown(fd.get(), owner.uid, owner.gid) == 0;
  // The mode is set after the owner, since a change of owner can clear mode bits, and fchmod is
  // not narrowed by the umask. fsync comes before the rename so that the new name does not point
  // to content not yet on disk.
  if (!own || ::fchmod(fd.get(), owner.mode) != 0 || ::fsync(fd.get()) != 0) {
    ::unlinkat(folder.fd(), temporary.c_str(), 0);
    return code("UPDATE_FILE_UNAVAILABLE");
  }
  fd.reset();
  // Within one folder the rename is atomic: a reader opening the name gets the whole old file or
  // the whole new one.
  if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), name_text(name).c_str()) != 0)
    return code("UPDATE_FILE_UNAVAILABLE");
  return {};
}

}  // namespace tavrin::updater
