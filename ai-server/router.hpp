#pragma once
// The server's router: every request passes it; failures answer the JSON
// error form.
#include "ai-core/api_error.hpp"
#include "ai-server/state.hpp"
#include "ai-server/transport.hpp"

namespace tavrin::server {

// {"error":{"code","message","type"}} with the error's status.
HttpResponse api_error_response(const ApiError& error);

// The complete router over a copy of the shared state; one per listening socket.
Router build_router(AppState state);

}  // namespace tavrin::server
