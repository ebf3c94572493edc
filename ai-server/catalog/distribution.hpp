#pragma once
// The catalog as the rest of the server obtains it, and whether an installed
// component's files are still the ones its offer describes.
#include <boost/asio/awaitable.hpp>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-server/catalog/catalog_source.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// The catalog of the source in force, a copy of it left in the cache: the
// catalog service's always fetched anew, the public sources' anew when the
// query asks so. A failure is returned unchanged and leaves the cache as it was.
boost::asio::awaitable<Result<Catalog>> load_catalog(const AppState& state, CatalogQuery query = {});

// Every artifact, in the offer's order, resolved inside the component's
// folder and read whole on the blocking pool: the first that fails decides.
// INTEGRITY_FAILED (400) for a size or digest that differs; the path
// resolution's and the reading's own errors otherwise; STORAGE_UNAVAILABLE
// (500) when the blocking task itself fails. Other files are not looked at.
boost::asio::awaitable<Result<void>> verify_installed_component(const AppState& state, const Offer& offer);

}  // namespace tavrin::server
