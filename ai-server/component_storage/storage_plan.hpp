#pragma once
// The plan of a storage change and its token: what a move would copy, the
// free space, and a digest of everything the plan was made from.
#include <filesystem>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/component_storage/move_inventory.hpp"

namespace tavrin::server {

struct AppState;
struct DataPaths;

inline constexpr std::size_t requested_root_limit = 4096;

// At most 4,096 bytes and no NUL, line feed or carriage return.
Result<void> check_requested_root_text(std::string_view root);

// The canonical root of a requested one: normalized, not one of the
// server's own folders, prepared (the folders made for it added to
// `created`, when given). A file where a folder of it would be is
// COMPONENT_STORAGE_NOT_FOLDER, named in `stray` when given.
Result<std::filesystem::path> resolve_storage_root(const DataPaths& paths, std::string_view requested,
                                                   std::vector<std::filesystem::path>* created = nullptr,
                                                   StrayEntry* stray = nullptr);

// {"root","components","moving_components","bytes","available_bytes","can_move","revision","plan_token"}.
// A refusal about an entry on disk names it in `stray`, when given.
Result<json::Object> plan_storage_change(const DataPaths& paths, const std::filesystem::path& root,
                                         const std::vector<Offer>& components, StrayEntry* stray = nullptr);

// Blocking: the text rule, the busy rule, the root, then the plan. It leaves
// the chosen folder as it found it: the folders it made to prove the root go
// again, so that a preview nobody follows changes nothing there.
Result<json::Object> preview_storage_change(const AppState& state, std::string_view requested,
                                            StrayEntry* stray = nullptr);

// A storage change, a recovery, a calibration or an update in the way.
bool storage_is_busy(const AppState& state);

}  // namespace tavrin::server
