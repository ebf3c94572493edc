#pragma once
// Writing `tls/state.json`, and the bookkeeping of a failure. Every writer
// holds the `https_listeners` lock and starts from a reading taken under it.
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// The state as it is now, as a copy to change.
Result<TlsState> read_tls_state_copy(const AppState& state);

// Writes the file and puts the state in force for the next request.
Result<void> save_tls_state(const AppState& state, const TlsState& tls);

// `last_error` = the code, one more failure, and a retry time for a pending
// or letsencrypt configuration (else none). An unreadable state or a failed
// write leaves the failure unrecorded.
void record_tls_failure(const AppState& state, std::string_view code);

// The same change on a state in memory, at `now`.
void count_tls_failure(TlsState& tls, std::string_view code, std::uint64_t now);

}  // namespace tavrin::server
