#pragma once
// Who a request is, and the access rule every handler applies.
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/front_door/caller_identity.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

// The access rule: the inference side opens while client keys are not
// required; the management side while no administrator password is set, and
// then to loopback peers only. Reads the published settings and security
// record; takes no lock.
Result<void> require_scope(const Auth& auth, const AppState& state, std::string_view scope, ScopeSide side);

// The request's identity from its client key or administrator session. A
// mutating request that carries the session cookie must also carry that
// session's X-CSRF-Token: CSRF_REQUIRED (403) otherwise. Client keys come
// from the published security record; the session table is locked only for
// a request that presents a token.
Result<Auth> authenticate_request(const AppState& state, const HttpRequest& request, bool mutating);

}  // namespace tavrin::server
