#pragma once
// Whether an installed component's files are still the ones its offer
// describes, checked before the component is used.
#include <boost/asio/awaitable.hpp>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// Every artifact, in the offer's order, resolved inside the component's
// folder and read whole on the blocking pool: the first that fails decides.
// INTEGRITY_FAILED (400) for a size or digest that differs; the path
// resolution's and the reading's own errors otherwise; STORAGE_UNAVAILABLE
// (500) when the blocking task itself fails. Other files are not looked at.
boost::asio::awaitable<Result<void>> verify_installed_component(const AppState& state, const Offer& offer);

}  // namespace tavrin::server
