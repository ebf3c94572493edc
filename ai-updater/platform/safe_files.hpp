#pragma once
// Files of the updater's folders reached only through a held folder: one
// single name relative to the folder's descriptor, never a link followed,
// never a file that a second hard link also reaches, never a device or FIFO.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "ai-platform/process_launcher.hpp"
#include "ai-platform/safe_directory.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// Not empty, not "." or "..", no '/' or '\'.
bool is_single_name(std::string_view name);

// The folder at an absolute path, every level held; "UPDATE_DIRECTORY_RELATIVE",
// "UPDATE_DIRECTORY_UNSAFE", "UPDATE_DIRECTORY_LINKED", or
// "UPDATE_DIRECTORY_UNAVAILABLE" when a level cannot be opened.
CodeResult<platform::SafeDirectory> open_safe_folder(const std::filesystem::path& folder);
CodeResult<platform::SafeDirectory> open_safe_subdirectory(const std::filesystem::path& folder, std::string_view name);

// A regular file with exactly one link: "UPDATE_FILE_UNSAFE" for a folder, a
// link or another kind of file, "UPDATE_FILE_LINKED" for a second link.
CodeResult<void> require_plain_file(const platform::UniqueFd& file);

// Read access; "UPDATE_FILE_UNSAFE" for a name that is no single name or a
// link, "UPDATE_FILE_MISSING" when there is none, "UPDATE_FILE_UNAVAILABLE"
// for another failure of the system.
CodeResult<platform::UniqueFd> open_safe_file(const platform::SafeDirectory& folder, std::string_view name);
// The same for an absolute path, every level above it held while it opens.
CodeResult<platform::UniqueFd> open_without_following(const std::filesystem::path& file);

// A missing file is success; a link is removed as itself.
CodeResult<void> remove_safe_file(const platform::SafeDirectory& folder, std::string_view name);
// ".update-<uuid>" written, flushed and renamed over the name; the old or the
// new content, never a part. A temporary file is left when the rename fails.
CodeResult<void> replace_safe_file(const platform::SafeDirectory& folder, std::string_view name,
                                   std::string_view bytes);

// Who a replaced file belongs to; set on the new file before the rename, so
// that the name never reaches a file its reader cannot open.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;
};
CodeResult<void> replace_safe_file(const platform::SafeDirectory& folder, std::string_view name,
                                   std::string_view bytes, const FileOwner& owner);

}  // namespace tavrin::updater
