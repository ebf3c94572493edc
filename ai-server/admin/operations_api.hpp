#pragma once
// GET /api/v1/operations (every operation of the registry, finished ones
// too, in id order) and DELETE /api/v1/operations/{id} (a cancellation the
// operation's own task meets at its next progress report).
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ai-core/front_door/request_identity.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// The scope a cancellation needs: download for an installation, configure
// for a storage change or a calibration, admin for anything else.
std::string_view cancel_scope_for_kind(std::string_view kind);

boost::asio::awaitable<HttpResponse> list_operations(RouteInput input);

// UNKNOWN_OPERATION (400) before any scope is checked, since the scope
// depends on the operation's kind.
boost::asio::awaitable<HttpResponse> cancel_operation(RouteInput input);

}  // namespace tavrin::server
