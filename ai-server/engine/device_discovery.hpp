#pragma once
// Which GPU devices an installed engine can drive: its executable run once
// with "--list-devices", bounded in time and in output.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// The device names of the listing, standard output's before standard
// error's: INVALID_ENGINE (400) without an executable, the path resolution's
// error for an unsafe one, a storage error when it cannot start, and
// GPU_DISCOVERY_FAILED (503) when it fails or outlasts `limit`. The process
// and everything it started are gone when this returns or is abandoned.
boost::asio::awaitable<Result<std::vector<std::string>>> discover_engine_devices(
    const AppState& state, const Offer& engine, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace tavrin::server
