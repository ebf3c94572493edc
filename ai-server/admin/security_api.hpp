#pragma once
// The administrator access: who is signed in, and the change of the
// administrator's name and password.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "ai-core/config/management_bodies.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// GET /api/v1/security: the name only to an administrator.
boost::asio::awaitable<HttpResponse> security_status(RouteInput input);
// PUT /api/v1/security/password: a revision-checked change that ends every session.
boost::asio::awaitable<HttpResponse> set_password(RouteInput input, security::Password body);

// Login, logout, the security status, the password and the client keys.
void add_security_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
