#pragma once
// Storage roots and component locations: the layout file, location keys, and
// the path rules every folder the server trusts must pass.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/component_storage/storage_records.hpp"

namespace tavrin::server {

inline constexpr std::size_t location_limit = 20'000;
inline constexpr std::string_view layout_file_name = "component-storage.json";

ApiError invalid_location_error();

struct LocationKey {
  std::string kind;  // "engines" or "models"
  std::string id;
};

Result<LocationKey> parse_location_key(std::string_view key);

// "models" for a model, "engines" for every other kind.
std::string_view component_folder_word(const Offer& offer);
std::string component_location_key(const Offer& offer);

// The layout of component-storage.json; without the file, the data directory
// itself (canonical) at revision 1. The root is prepared and every location
// checked; nothing is written.
Result<Layout> load_storage_layout(const std::filesystem::path& data_dir);

std::string component_location_root(const Layout& layout, const Offer& offer);

// Refuses ".." and any link among the existing prefixes of the path.
Result<void> require_unlinked_path(const std::filesystem::path& path);

// An existing, absolute, unlinked folder below "/": its canonical path.
Result<std::filesystem::path> check_location_path(const std::filesystem::path& path);

// Creates what is missing of the root and its three folders, proves the
// server can write there and returns the canonical root. Each folder it made
// is added to `created`, when given, in the order made.
Result<std::filesystem::path> prepare_storage_root(const std::filesystem::path& root,
                                                   std::vector<std::filesystem::path>* created = nullptr);

// The canonical form of a root whose last folders may not exist yet; creates
// nothing.
Result<std::filesystem::path> normalize_storage_root(const std::filesystem::path& root);

// File-system failures by meaning: permission, location, space, else
// STORAGE_UNAVAILABLE.
ApiError map_component_storage_io_error(std::error_code error);

// A path as shown to people: its bytes, invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

// Absolute and not "/" itself.
bool has_parent_folder(const std::filesystem::path& path);

}  // namespace tavrin::server
