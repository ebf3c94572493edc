#pragma once
// The one mapping of an ACME client failure to the code the administrator
// sees; the authority's own text never crosses it.
#include "ai-core/api_error.hpp"
#include "ai-platform/acme/acme_client.hpp"

namespace tavrin::server {

// Always status 503.
ApiError acme_error_code(const platform::AcmeFailure& failure);

}  // namespace tavrin::server
