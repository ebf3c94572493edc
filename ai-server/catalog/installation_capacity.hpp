#pragma once
// The disk space an installation could need at its peak, per volume, against
// the free space of each: what is still to download, a reserve per component,
// and the files once more in their component folder unless they take their
// place there as a second name of their download (a hard link, where one can
// be made, as the installation does). A partial download counts what it still
// lacks, since starting over rewrites the same file; a complete cached file
// counts only once its digest matched. Nothing is reserved.
//
// `assessment_basis`: "linked_download" when every file set is linked into
// place, "copied_download" when one must be copied, "unpacked_package" when
// only packages are installed (each unpacked beside its archive).
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/catalog/installation_capacity_view.hpp"
#include "ai-platform/volumes.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::uint64_t capacity_component_reserve = 1'048'576;
inline constexpr std::uint64_t capacity_artifact_reserve = 8'192;

// Volumes by key: the volume's stable path, or "unknown-<n>".
using CapacityVolumes = std::map<std::string, CapacityVolume>;

// Blocking. Never fails: what cannot be measured is reported as unknown.
InstallationCapacity assess_installation_capacity(const DataPaths& paths, const std::vector<Offer>& offers,
                                                  const std::optional<Offer>& reused_engine,
                                                  const platform::VolumeProbe& probe, std::uint64_t now);

// The same on the blocking pool; STORAGE_UNAVAILABLE (500) when that task does not complete.
boost::asio::awaitable<Result<InstallationCapacity>> assess_installation_capacity_async(
    const AppState& state, std::vector<Offer> offers, std::optional<Offer> reused_engine);

// One role's figures for one folder, added to the volume that holds it.
void assess_volume_capacity(CapacityVolumes& volumes, const platform::VolumeProbe& probe,
                            const std::filesystem::path& path, const std::string& role, std::uint64_t installed,
                            std::uint64_t temporary, std::uint64_t reserve, bool measured, std::uint64_t peak);

// The first of the path and its parents that is a directory, made absolute.
std::expected<std::filesystem::path, std::error_code> nearest_existing_directory(const std::filesystem::path& path);

// "<id>-<digest>.part" in the downloads folder.
std::filesystem::path download_cache_file(const DataPaths& paths, const Offer& offer, const std::string& digest);

// The download files of an offer gone: once it is installed (they would be a
// second copy), removed, or can never be installed from them. Blocking; what
// cannot be removed stays.
void remove_download_cache_files(const DataPaths& paths, const Offer& offer);

}  // namespace tavrin::server
