/*
 * Decides where components lie on disk and refuses folders that break the path rules.
 * load_storage_layout reads the stored layout or builds a default one, then passes its root
 * through prepare_storage_root and each location through parse_location_key and
 * check_location_path. The path functions share one order: the shape of the path first, then a
 * link check on its existing prefixes, and realpath only after that. Failures travel back as
 * ApiError values, and no state is kept between calls.
 */
#include "ai-server/component_storage/component_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

using platform::last_error;

ApiError corrupt_layout() { return {"COMPONENT_STORAGE_CORRUPT", 503}; }

// realpath allocates its answer when given a null buffer, so the text is copied and freed here. It
// fails if any part of the path is missing, so the path must already exist.
Result<fs::path> canonical_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(map_component_storage_io_error(last_error()));
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

// Compares whole path parts: `/srv/a..b` passes, `/srv/../etc` is caught.
bool holds_dot_dot(const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return true;
  return false;
}

// Names from the outermost missing folder down to `root`, or nothing when
// the walk reaches "/" without finding an existing folder.
std::optional<std::vector<fs::path>> missing_folders(const fs::path& root) {
  // With only /srv present, /srv/a/b collects /srv/a/b and then /srv/a; the reversed copy puts
  // /srv/a first, so each parent is made before its child.
  std::vector<fs::path> missing;
  fs::path current = root;
  while (true) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) break;
    if (!has_parent_folder(current)) return std::nullopt;
    missing.push_back(current);
    current = current.parent_path();
  }
  return std::vector<fs::path>(missing.rbegin(), missing.rend());
}

Result<void> create_folder(const fs::path& folder) {
  if (auto made = platform::restrict_path_acl(folder); !made)
    return std::unexpected(map_component_storage_io_error(made.error()));
  return {};
}

Result<void> probe_writing(const fs::path& root) {
  // mkostemp: a new file of a name no one could plant beforehand (O_EXCL,
  // mode 0600), without setting up OpenSSL's generator at every start.
  std::string probe = (root / ".tavrin-write-XXXXXX").string();
  // mkostemp writes the chosen name back into `probe`, which is why unlink below can use it.
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(map_component_storage_io_error(last_error()));
  const int flushed = ::fsync(fd);
  // The error is saved at once because close and unlink may overwrite errno. The probe file is
  // removed even after a failed flush, so it is not left in the root.
  const std::error_code flush_error = last_error();
  ::close(fd);
  const int removed = ::unlink(probe.c_str());
  const std::error_code remove_error = last_error();
  if (flushed != 0) return std::unexpected(map_component_storage_io_error(flush_error));
  if (removed != 0) return std::unexpected(map_component_storage_io_error(remove_error));
  return {};
}

}  // namespace

ApiError invalid_location_error() { return {"INVALID_COMPONENT_LOCATION", 400}; }

// The root part, empty parts and `.` do not count as names, so `/` and `/.` fail while `/srv`
// passes. A `..` does count here; require_unlinked_path is what refuses it.
bool has_parent_folder(const fs::path& path) {
  if (!path.is_absolute()) return false;
  for (const auto& part : path)
    if (part != "/" && !part.empty() && part != ".") return true;
  return false;
}

// The number is read as an errno value only in the two categories where it is one; other
// categories and unlisted codes go to storage_io_error.
ApiError map_component_storage_io_error(std::error_code error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    switch (error.value()) {
      case EACCES:
      case EPERM:
        return {"COMPONENT_STORAGE_PERMISSION_DENIED", 400};
      case ENOTDIR:
      case EINVAL:
      case ENAMETOOLONG:
        return invalid_location_error();
      case ENOSPC:
      case EDQUOT:
        return {"COMPONENT_STORAGE_SPACE_REQUIRED", 400};
      default:
        break;
    }
  }
  return storage_io_error(error);
}

std::string display_path(const fs::path& path) { return utf8_lossy(path.native()); }

Result<LocationKey> parse_location_key(std::string_view key) {
  // Splits at the first slash: `models/abc` gives kind `models` and id `abc`, while `models/a/b`
  // leaves `a/b` for the id check to judge.
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::unexpected(invalid_location_error());
  const std::string_view kind = key.substr(0, slash);
  const std::string_view id = key.substr(slash + 1);
  if ((kind != "engines" && kind != "models") || !is_valid_component_id(id))
    return std::unexpected(invalid_location_error());
  return LocationKey{std::string(kind), std::string(id)};
}

std::string_view component_folder_word(const Offer& offer) { return offer.kind == "model" ? "models" : "engines"; }

// Serves both as the key in layout.locations and as the relative folder below a storage root, so
// its form must stay in step with parse_location_key.
std::string component_location_key(const Offer& offer) {
  return std::string(component_folder_word(offer)) + "/" + offer.id;
}

Result<Layout> load_storage_layout(const fs::path& data_dir) {
  auto bytes = read_state_bytes(data_dir, layout_file_name);
  if (!bytes) return std::unexpected(bytes.error());
  Layout layout;
  // The outer result tells of a failed read; an empty inner value means that there is no file,
  // which is not an error.
  if (!*bytes) {
    auto root = canonical_path(data_dir);
    if (!root) return std::unexpected(storage_unavailable_error());
    // The default starts at 1 because a stored revision of 0 is refused as corrupt below.
    layout.revision = 1;
    layout.root = root->string();
  } else {
    auto parsed = read_layout(**bytes);
    if (!parsed) return std::unexpected(corrupt_layout());
    layout = std::move(*parsed);
    if (layout.revision == 0 || layout.locations.size() > location_limit)
      return std::unexpected(corrupt_layout());
  }
  // This also runs for the default layout. Loading can therefore create folders, and it fails if
  // the root cannot be written to.
  if (auto prepared = prepare_storage_root(layout.root); !prepared) return std::unexpected(prepared.error());
  // check_location_path ends in realpath, so each location must exist; one missing folder fails
  // the whole load. The canonical path is dropped and the layout keeps the stored text.
  for (const auto& [key, root] : layout.locations) {
    if (auto parsed = parse_location_key(key); !parsed) return std::unexpected(parsed.error());
    if (auto checked = check_location_path(root); !checked) return std::unexpected(checked.error());
  }
  return layout;
}

std::string component_location_root(const Layout& layout, const Offer& offer) {
  // A component without an entry of its own lies under the common root.
  const auto found = layout.locations.find(component_location_key(offer));
  return found != layout.locations.end() ? found->second : layout.root;
}

Result<void> require_unlinked_path(const fs::path& path) {
  if (holds_dot_dot(path)) return std::unexpected(invalid_location_error());
  fs::path prefix;
  for (const auto& part : path) {
    // For /srv/a/b this tests /srv, /srv/a and /srv/a/b in turn. lstat looks at the entry itself,
    // where stat would follow the link and hide it.
    prefix /= part;
    // Prefixes of a relative path are all skipped, so callers must first make sure that the path
    // is absolute.
    if (!prefix.is_absolute() || part == "/") continue;
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) {
      // Nothing can exist below a missing entry, so the rest of the path holds no links.
      if (errno == ENOENT) return {};
      return std::unexpected(map_component_storage_io_error(last_error()));
    }
    if (S_ISLNK(info.st_mode)) return std::unexpected(invalid_location_error());
  }
  return {};
}

Result<fs::path> check_location_path(const fs::path& path) {
  if (!has_parent_folder(path)) return std::unexpected(invalid_location_error());
  if (auto unlinked = require_unlinked_path(path); !unlinked) return std::unexpected(unlinked.error());
  return canonical_path(path);
}

Result<fs::path> prepare_storage_root(const fs::path& root, std::vector<fs::path>* created) {
  if (!has_parent_folder(root)) return std::unexpected(invalid_location_error());
  if (auto unlinked = require_unlinked_path(root); !unlinked) return std::unexpected(unlinked.error());
  auto missing = missing_folders(root);
  if (!missing) return std::unexpected(invalid_location_error());
  const auto make = [created](const fs::path& folder) -> Result<void> {
    if (auto made = create_folder(folder); !made) return made;
    // Recorded only after success, so if a later step fails the list still names just the folders
    // already made.
    if (created) created->push_back(folder);
    return {};
  };
  for (const auto& folder : *missing)
    if (auto made = make(folder); !made) return std::unexpected(made.error());
  // The root exists by now, so realpath can resolve it; the link check runs again on the folders
  // just created.
  auto canonical = check_location_path(root);
  if (!canonical) return canonical;
  for (std::string_view name : {"models", "engines", "downloads"}) {
    const fs::path folder = *canonical / name;
    if (auto unlinked = require_unlinked_path(folder); !unlinked) return std::unexpected(unlinked.error());
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0)
      if (auto made = make(folder); !made) return std::unexpected(made.error());
    // Looks again after a possible creation and insists on a real folder: a plain file named
    // `models` is refused.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
      return std::unexpected(invalid_location_error());
  }
  if (auto probed = probe_writing(*canonical); !probed) return std::unexpected(probed.error());
  return canonical;
}

Result<fs::path> normalize_storage_root(const fs::path& root) {
  if (!has_parent_folder(root)) return std::unexpected(invalid_location_error());
  if (auto unlinked = require_unlinked_path(root); !unlinked) return std::unexpected(unlinked.error());
  std::vector<fs::path> names;
  fs::path current = root;
  while (true) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) break;
    // A path ending in a slash has an empty last name, so `/srv/new/` is refused when it does not
    // exist, while an existing folder written that way passes.
    if (!has_parent_folder(current) || current.filename().empty()) return std::unexpected(invalid_location_error());
    names.push_back(current.filename());
    current = current.parent_path();
  }
  auto canonical = canonical_path(current);
  if (!canonical) return canonical;
  // Names were gathered from the innermost outwards, so they go back in reverse: for /srv/a/b with
  // only /srv present, `a` is appended before `b`.
  for (auto name = names.rbegin(); name != names.rend(); ++name) *canonical /= *name;
  return canonical;
}

}  // namespace tavrin::server
