#pragma once
// Component storage as start-up needs it: the layout file, location keys and
// the link check of folders.
#include <filesystem>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/component_storage/storage_records.hpp"

namespace tavrin::server {

struct DataPaths;

struct LocationKey {
  std::string kind;  // "engines" or "models"
  std::string id;
};

Result<LocationKey> parse_location_key(std::string_view key);

// The layout of component-storage.json; without the file, the data directory
// itself (canonical) at revision 1.
Result<Layout> load_storage_layout(const std::filesystem::path& data_dir);

std::string component_location_root(const Layout& layout, const Offer& offer);

// Refuses ".." and any link among the existing prefixes of the path.
Result<void> require_unlinked_path(const std::filesystem::path& path);

// Finishes or rolls back an interrupted migration. Returns whether there was
// one to recover.
Result<bool> recover_component_migration(DataPaths& paths);

}  // namespace tavrin::server
