#pragma once
// The installation of one offer: fetched with resume, proved, assembled in a
// staging folder under the component's own location root, moved into place
// with one durable rename and registered. Progress goes to the operation.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-server/catalog/download.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// Holds `component_lock` throughout. An offer installed with the same digest
// succeeds at once and touches nothing.
boost::asio::awaitable<Result<void>> run_installation(AppState& state, std::string operation_id, Offer offer,
                                                      DownloadLimits limits = {});

// What the download files of an offer hold that a download of it would not
// fetch again: each file's length, none for one longer than its file.
std::uint64_t kept_download_bytes(const DataPaths& paths, const Offer& offer);

// How much of an installation's download an offer already accounts for:
// all of it once the component is installed, else what its files kept.
std::uint64_t installation_bytes_kept(const AppState& state, const Offer& offer);

// "<prefix>" and 6 random letters or digits.
std::string staging_folder_name(std::string_view prefix);

// A component assembled before it is moved into place: removed on every way
// out unless it was, and locked until then, so that the start-up sweep of
// another server on the same root leaves it alone.
class StagingFolder {
 public:
  StagingFolder() = default;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  ~StagingFolder();
  void hold(std::filesystem::path path, platform::UniqueFd lock) {
    path_ = std::move(path);
    lock_ = std::move(lock);
  }
  void published() {
    path_.clear();
    lock_.reset();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  platform::UniqueFd lock_;
};

// A new staging folder "<prefix>XXXXXX" in `downloads`, created when missing.
Result<void> make_staging_folder(StagingFolder& staging, const std::filesystem::path& downloads,
                                 std::string_view prefix);
// One durable rename of the staging folder to the component's folder, which
// must not exist.
Result<void> move_into_place(StagingFolder& staging, const std::filesystem::path& final_folder);
// A flushed copy of a file, new at `to`, with the given mode.
Result<void> copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to, std::uint32_t mode);
// Anything at the path, links followed: a component folder that is taken.
bool something_at(const std::filesystem::path& path);

// The staging folders that installations cut short by a stop left in the
// downloads folders of the data directory and of the layout's roots. Run at
// start-up under the instance lock; a staging folder whose installation
// still runs (in another server sharing a root) and everything else there
// (download files kept for resuming) stay.
void remove_interrupted_installations(const std::filesystem::path& data_dir, const Layout& layout);

}  // namespace tavrin::server
