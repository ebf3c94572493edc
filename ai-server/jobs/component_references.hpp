#pragma once
// Whether a component may go: an engine that a saved profile names, or that
// an installed model resolves to, is still needed.
#include <string_view>

#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// Under the shared-data lock. Models that do not resolve are skipped.
bool component_is_referenced(const SharedData& shared, std::string_view id);

}  // namespace tavrin::server
