#pragma once
// What a move to a new root would copy, what it measures, and the server's
// own folders no root may be.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/component_storage/storage_records.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

struct DataPaths;

// The entry on disk that a refusal of the inventory is about, and the
// folder it lies in: a stray entry of the new root's "models" or "engines"
// folder, a destination that already exists, or a file in a component's
// folder that is not one of its files.
struct StrayEntry {
  std::filesystem::path path;
  std::filesystem::path folder;
};

// One entry per installed component not yet in `root`, in the list's order.
// A refusal about an entry names it in `stray`, when given.
Result<std::vector<journal::Entry>> build_move_inventory(const DataPaths& paths, const std::filesystem::path& root,
                                                         const std::vector<Offer>& components,
                                                         StrayEntry* stray = nullptr);

// The sum of the entries' file sizes (download files not counted).
Result<std::uint64_t> inventory_bytes(const std::vector<journal::Entry>& entries);

// {"root","components","moving_components","bytes","available_bytes","can_move"}.
Result<json::Object> check_move_space(const DataPaths& paths, const std::filesystem::path& root,
                                      const std::vector<Offer>& components, StrayEntry* stray = nullptr);

Result<void> check_location_not_reserved(const DataPaths& paths, const std::filesystem::path& root);

}  // namespace tavrin::server
