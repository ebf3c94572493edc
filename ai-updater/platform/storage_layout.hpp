#pragma once
// The tree below the storage root: where a version's cached package lies,
// removing a tree without following a link or leaving the root, and pruning
// the per-version and per-transaction folders of earlier transactions.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// <root>/cache/<version>/package.deb; the version is joined unchecked.
std::filesystem::path cached_package_path(std::string_view version);

// Removes the file or tree at `path`, which must lie strictly below `root`.
// "UPDATE_STORAGE_UNSAFE" for a link, a second hard link, a path outside the
// root or the root itself; "UPDATE_CACHE_CLEANUP_FAILED" when the system fails.
// What was removed before an error stays removed.
CodeResult<void> remove_tree(const std::filesystem::path& root, const std::filesystem::path& path);

// Removes every entry of <root>/<folder> not named in `kept` (byte for byte)
// that the updater made: with `uuid_names` or in "snapshots" one named by a
// UUID, in "cache" one named by a version. Any other entry stays, named in
// a line of the log. A folder that does not exist is success.
CodeResult<void> prune_update_storage(std::string_view folder, const std::vector<std::string>& kept,
                                      bool uuid_names);

}  // namespace tavrin::updater
