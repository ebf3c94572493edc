#pragma once
// Administrator login and logout: the session table and the per-address
// attempt window live in memory only (`AppState::login`).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "ai-core/config/management_bodies.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

inline constexpr std::uint64_t login_window_seconds = 60;
inline constexpr std::uint32_t login_attempts_per_window = 10;
inline constexpr std::size_t login_peers_tracked = 1024;
inline constexpr std::size_t live_session_limit = 128;
// A login body: a name and a password of at most 1024 bytes each, and their JSON.
inline constexpr std::size_t login_body_limit_bytes = 8 * 1024;

// The network of a login's peer, whose logins share one turn at the password
// checks: IPv4 127.0.0.0/8 as one, other IPv4 addresses by their /24, IPv6
// by its /64; an IPv4-mapped IPv6 address counts as its IPv4 address. Each
// of these is what one machine may take addresses from as it likes.
std::string login_network(const boost::asio::ip::address& address);

// The Set-Cookie texts of a login (with "; Secure" over HTTPS) and of a logout.
std::string login_cookie(std::string_view token, bool secure);
inline constexpr std::string_view logout_cookie = "tavrin_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";

// POST /api/v1/security/login: {"csrf","token","expires_at"} and the session cookie.
boost::asio::awaitable<HttpResponse> login(RouteInput input, security::Login body);
// POST /api/v1/security/logout: ends the sessions of the bearer token and
// the cookie, whether or not they exist; the body is not read.
boost::asio::awaitable<HttpResponse> logout(RouteInput input);

}  // namespace tavrin::server
