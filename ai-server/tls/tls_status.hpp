#pragma once
// The HTTPS status as the management API shows it, and the public address
// a configuration serves under.
#include <string>

#include "ai-core/json/json.hpp"
#include "ai-core/tls/tls_config.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// "https://" and the domain, then ":" and the public port (else the HTTPS
// port) unless it is 443. No path, no trailing slash.
std::string canonical_url(const TlsConfig& config);

// {enabled, active, domain, expires_at, last_error, canonical_url, pending,
// mode, config, renew_at, retry_at} of a state read at `now`; material,
// the pending configuration and the failure count are never shown.
json::Value tls_status_of(const TlsState& state, bool https_active, std::uint64_t now);

// The view of `tls/state.json` as it is now; {enabled: false, last_error:
// "TLS_STATE_UNAVAILABLE"} when it cannot be read. Never fails and takes
// no shared-data lock.
json::Value tls_status_view(const AppState& state);

}  // namespace tavrin::server
