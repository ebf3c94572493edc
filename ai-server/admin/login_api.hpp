#pragma once
// Administrator login and logout: the session table and the attempt windows
// of who tries (`login_trier`) live in memory only (`AppState::login`,
// `AppState::login_windows`). A browser that signed in shows a cookie the
// server signed, which gives it a window of its own for later logins and
// nothing else.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/config/management_bodies.hpp"
#include "ai-core/front_door/login_windows.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

inline constexpr std::uint64_t login_window_seconds = LoginWindowLimits{}.window_seconds;
inline constexpr std::uint32_t login_attempts_per_window = LoginWindowLimits{}.attempts;
inline constexpr std::size_t live_session_limit = 128;
// A login body: a name and a password of at most 1024 bytes each, and their JSON.
inline constexpr std::size_t login_body_limit_bytes = 8 * 1024;
static_assert(login_body_limit_bytes <= keyless_small_body_bytes, "a login body is never refused for others' bodies");

// The Set-Cookie texts of a login (with "; Secure" over HTTPS) and of a logout.
std::string login_cookie(std::string_view token, bool secure);

// The window cookie: a browser's id, until when it lasts and the server's
// HMAC of both and of what it is bound to, sent back to the login route
// alone. It is honoured for the account that signed in alone (the local
// account at the other end of loopback, the network off it, the proxy's
// client's network within the proxy's account), while the administrator's
// password is the one it signed in with: anyone else who shows it tries in
// its own window. A cookie of the release before, bound to nothing, reads as
// one not signed here.
inline constexpr std::string_view login_window_cookie_name = "tavrin_login_window";
inline constexpr std::uint64_t login_window_cookie_seconds = LoginWindowLimits{}.known_seconds;
struct LoginWindowHolder {
  std::string_view account;
  std::string_view password_hash;
};
std::string seal_login_window(std::string_view secret, std::string_view id, std::uint64_t until,
                              const LoginWindowHolder& holder);
// The id of a value the server signed with `secret` for `holder`, while it lasts.
std::optional<std::string> open_login_window(std::string_view secret, std::string_view value, std::uint64_t now,
                                             const LoginWindowHolder& holder);
std::string login_window_cookie(std::string_view value, bool secure);
inline constexpr std::string_view logout_cookie = "tavrin_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0";

// POST /api/v1/security/login: {"csrf","token","expires_at"} and the session cookie.
boost::asio::awaitable<HttpResponse> login(RouteInput input, security::Login body);
// POST /api/v1/security/logout: ends the sessions of the bearer token and
// the cookie, whether or not they exist; the body is not read.
boost::asio::awaitable<HttpResponse> logout(RouteInput input);

}  // namespace tavrin::server
