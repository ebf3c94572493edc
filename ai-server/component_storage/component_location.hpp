#pragma once
// The location entry of one component in the storage layout.
#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// Removes the component's entry under the layout's write lock: a copy with
// the entry gone and the revision raised is saved, then put in place. No
// entry: nothing is saved.
Result<void> drop_component_location(DataPaths& paths, const Offer& offer);

}  // namespace tavrin::server
