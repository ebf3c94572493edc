#pragma once
// The cached capability knowledge, checked again offline before the server
// believes it. No failure stops the start.
#include <boost/asio/awaitable.hpp>

#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// Every installed model of the file distribution whose cache file resolves
// offline gets its entry; a file that fails is logged as
// "capability_cache_rejected" and left on disk.
boost::asio::awaitable<void> load_capability_cache(const AppState& state);

}  // namespace tavrin::server
