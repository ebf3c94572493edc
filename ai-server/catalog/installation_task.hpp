#pragma once
// The installation of one offer: fetched with resume, proved, assembled in a
// staging folder under the component's own location root, moved into place
// with one durable rename and registered. Progress goes to the operation.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-server/catalog/download.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// Holds `component_lock` throughout. An offer installed with the same digest
// succeeds at once and touches nothing.
boost::asio::awaitable<Result<void>> run_installation(AppState& state, std::string operation_id, Offer offer,
                                                      DownloadLimits limits = {});

// "<prefix>" and 6 random letters or digits.
std::string staging_folder_name(std::string_view prefix);

// The staging folders that installations cut short by a stop left in the
// downloads folders of the data directory and of the layout's roots. Run at
// start-up under the instance lock; a staging folder whose installation
// still runs (in another server sharing a root) and everything else there
// (download files kept for resuming) stay.
void remove_interrupted_installations(const std::filesystem::path& data_dir, const Layout& layout);

}  // namespace tavrin::server
