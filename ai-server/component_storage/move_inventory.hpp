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

// One entry per installed component not yet in `root`, in the list's order.
Result<std::vector<journal::Entry>> build_move_inventory(const DataPaths& paths, const std::filesystem::path& root,
                                                         const std::vector<Offer>& components);

// The sum of the entries' file sizes (download files not counted).
Result<std::uint64_t> inventory_bytes(const std::vector<journal::Entry>& entries);

// {"root","components","moving_components","bytes","available_bytes","can_move"}.
Result<json::Object> check_move_space(const DataPaths& paths, const std::filesystem::path& root,
                                      const std::vector<Offer>& components);

Result<void> check_location_not_reserved(const DataPaths& paths, const std::filesystem::path& root);

}  // namespace tavrin::server
