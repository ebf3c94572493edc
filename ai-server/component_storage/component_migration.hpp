#pragma once
// Moving installed components to a new storage root under a journal, and the
// recovery that finishes or undoes a move a failure or a crash interrupted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/component_storage/storage_records.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

struct DataPaths;

// The same folder once `.` and `..` are resolved in both names.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

inline constexpr std::string_view journal_file_name = "component-migration.json";
inline constexpr std::string_view owner_marker_name = ".tavrin-migration-owner";
inline constexpr std::string_view staging_prefix = ".tavrin-migration-";

// Told (called with) the name of each durable step right after it is on disk;
// the crash tests stop the process there. Production passes none.
using DurableStepObserver = std::function<void(std::string_view step)>;

// Reports a phase and the copied bytes; a failure (shutdown, cancellation)
// ends the move.
using MigrationProgress = std::function<Result<void>(std::string_view phase, std::uint64_t bytes)>;

struct MigrationRequest {
  std::filesystem::path root;  // canonical
  std::uint64_t revision = 0;  // the layout revision the plan was made on
  bool move_existing = false;
  std::vector<Offer> components;
  MigrationProgress progress;
  const DurableStepObserver* observer = nullptr;
};

// {"changed","moved"} or {"changed","moved","cleanup_pending"}.
Result<json::Value> run_component_migration(DataPaths& paths, const MigrationRequest& request);

// Nothing without a journal; else {"recovered":true,"committed":…}. Never
// changes the layout.
Result<std::optional<json::Value>> recover_component_migration(DataPaths& paths,
                                                                const DurableStepObserver* observer = nullptr);

// The staging folder of a journal that passes every check.
Result<std::filesystem::path> check_migration_journal(const DataPaths& paths, const Journal& journal);

Result<void> verify_files(const std::filesystem::path& folder, const std::vector<journal::File>& files);
Result<std::pair<std::uint64_t, std::string>> hash_file_sha256(const std::filesystem::path& path);
ApiError map_migration_io_error(std::error_code error);
// The names in a folder but "." and "..", or the failure as `map_error` names it.
Result<std::vector<std::string>> list_folder(const std::filesystem::path& folder, ApiError (*map_error)(std::error_code));

// Whether the path can be followed to an entry; only a missing entry or a
// file on the way count as absent, any other failure is returned.
Result<bool> is_present(const std::filesystem::path& path);

}  // namespace tavrin::server
