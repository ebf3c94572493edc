#include "ai-server/component_storage/component_storage.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

ApiError invalid_location() { return {"INVALID_COMPONENT_LOCATION", 400}; }

}  // namespace

Result<LocationKey> parse_location_key(std::string_view key) {
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::unexpected(invalid_location());
  const std::string_view kind = key.substr(0, slash);
  const std::string_view id = key.substr(slash + 1);
  if ((kind != "engines" && kind != "models") || !is_valid_component_id(id)) return std::unexpected(invalid_location());
  return LocationKey{std::string(kind), std::string(id)};
}

Result<Layout> load_storage_layout(const fs::path& data_dir) {
  auto loaded = load_state_file<Layout>(data_dir, "component-storage.json");
  if (!loaded) {
    if (loaded.error().code == "STORAGE_CORRUPT") return std::unexpected(ApiError{"COMPONENT_STORAGE_CORRUPT", 503});
    return std::unexpected(loaded.error());
  }
  if (*loaded) {
    for (const auto& [key, root] : (*loaded)->locations) {
      if (!parse_location_key(key) || !fs::path(root).is_absolute())
        return std::unexpected(ApiError{"COMPONENT_STORAGE_CORRUPT", 503});
    }
    if (!fs::path((*loaded)->root).is_absolute()) return std::unexpected(ApiError{"COMPONENT_STORAGE_CORRUPT", 503});
    return std::move(**loaded);
  }
  std::error_code error;
  const fs::path root = fs::canonical(data_dir, error);
  if (error) return std::unexpected(storage_io_error(error));
  Layout layout;
  layout.revision = 1;
  layout.root = root.string();
  return layout;
}

std::string component_location_root(const Layout& layout, const Offer& offer) {
  const std::string key = std::string(offer.kind == "model" ? "models/" : "engines/") + offer.id;
  const auto found = layout.locations.find(key);
  return found != layout.locations.end() ? found->second : layout.root;
}

Result<void> require_unlinked_path(const fs::path& path) {
  fs::path prefix;
  for (const auto& part : path) {
    if (part == "..") return std::unexpected(invalid_location());
    prefix /= part;
    struct stat info {};
    if (::lstat(prefix.c_str(), &info) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
    }
    if (S_ISLNK(info.st_mode)) return std::unexpected(invalid_location());
  }
  return {};
}

Result<bool> recover_component_migration(DataPaths& paths) {
  auto journal = load_state_file<Journal>(paths.data_dir, "component-migration.json");
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return false;
  // Finishing or rolling back a migration belongs to component storage's
  // migration, which this build does not carry yet: the journal stays for it.
  return std::unexpected(ApiError{"COMPONENT_MIGRATION_RECOVERY_REQUIRED", 503});
}

}  // namespace tavrin::server
