#include "ai-server/admin/login_api.hpp"

#include <algorithm>
#include <chrono>

#include "ai-core/tokens.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/interval_timer.hpp"
#include "ai-server/front_door/admin_password.hpp"
#include "ai-server/front_door/security.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// A wrong answer is slowed down so that guessing stays slow even while the
// attempt window is fresh.
constexpr std::chrono::milliseconds wrong_credentials_delay{100};

using platform::pause;

// A place in the line for a password check, the attempt counted before the
// password is looked at. A caller past its own limit is refused without one,
// and so is a login whose caller's line is full. A caller with no attempt in
// its window is "fresh": its try opens the window even when it is refused,
// so that its next ones no longer wait among the fresh; a later try refused
// for a full line counts nothing. No window is forgotten before its time:
// every local account that tries has its own, and past the networks the
// table holds a new network is refused, so that no flood of new addresses
// frees a caller from its limit, nor uses up another caller's.
Result<PasswordPermits::Turn> count_login_attempt(const AppState& state, const std::string& caller, std::uint64_t now) {
  std::lock_guard lock(state.login->mutex);
  auto& attempts = state.login->value.attempts;
  std::erase_if(attempts, [now](const auto& entry) {
    const std::uint64_t started = entry.second.started;
    return (now > started ? now - started : 0) >= login_window_seconds;
  });
  auto found = attempts.find(caller);
  if (found != attempts.end() && found->second.count >= login_attempts_per_window) {
    ++found->second.count;
    return fail(429, "LOGIN_LIMIT");
  }
  const bool fresh = found == attempts.end();
  if (fresh && !caller.starts_with(account_caller_prefix)) {
    const auto networks = std::count_if(attempts.begin(), attempts.end(), [](const auto& entry) {
      return !entry.first.starts_with(account_caller_prefix);
    });
    if (static_cast<std::size_t>(networks) >= login_networks_tracked) return fail(429, "LOGIN_LIMIT");
  }
  auto turn = state.password_permits.line_up(caller, fresh);
  if (!turn && !fresh) return fail(429, "LOGIN_BUSY");
  if (fresh) found = attempts.emplace(caller, LoginAttempts{now, 0}).first;
  ++found->second.count;
  if (!turn) return fail(429, "LOGIN_BUSY");
  return std::move(*turn);
}

Result<void> open_session(const AppState& state, const std::string& caller, const std::string& token,
                          const std::string& csrf, std::uint64_t revision, std::uint64_t now) {
  std::lock_guard shared_lock(state.shared->mutex);
  // The administrator access changed while the password was checked.
  if (state.shared->value.security->revision != revision) return fail(401, "INVALID_CREDENTIALS");
  std::lock_guard login_lock(state.login->mutex);
  auto& sessions = state.login->value.sessions;
  std::erase_if(sessions, [now](const auto& entry) { return entry.second.expires_at <= now; });
  if (sessions.size() >= live_session_limit) return fail(429, "SESSION_LIMIT");
  sessions[sha256_hex(token)] = Session{csrf, now + session_lifetime_seconds, revision};
  state.login->value.attempts.erase(caller);
  return {};
}

}  // namespace

std::string login_cookie(std::string_view token, bool secure) {
  std::string cookie = "tavrin_session=";
  cookie.append(token);
  cookie.append("; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800");
  if (secure) cookie.append("; Secure");
  return cookie;
}

asio::awaitable<HttpResponse> login(RouteInput input, security::Login body) {
  const AppState& state = input.state;
  const std::uint64_t now = state.clock();
  const std::string caller = keyless_caller(input.request);
  auto counted = count_login_attempt(state, caller, now);
  if (!counted) co_return api_error_response(counted.error());

  Security copy;
  {
    std::lock_guard lock(state.shared->mutex);
    const Security& live = *state.shared->value.security;
    copy.revision = live.revision;
    copy.admin_username = live.admin_username;
    copy.password_hash = live.password_hash;
  }
  auto permitting = await_permit(std::move(*counted), password_turn_wait);
  auto permit = co_await std::move(permitting);
  if (!permit) co_return api_error_response(ApiError{"LOGIN_BUSY", 429});
  // Named first: g++ 12 miscompiles a capturing lambda inside an awaited call.
  auto check = [copy, username = std::move(body.username), password = std::move(body.password),
                held = std::make_shared<PasswordPermits::Permit>(std::move(*permit))]() mutable {
    const bool right = verify_admin_password(copy, username, password);
    held.reset();  // the permit goes as soon as the computation ends
    return right;
  };
  auto checking = platform::run_blocking(std::move(check));
  auto verified = co_await std::move(checking);
  if (!verified) co_return api_error_response(storage_unavailable_error());
  if (!*verified) {
    co_await pause(wrong_credentials_delay);
    co_return api_error_response(ApiError{"INVALID_CREDENTIALS", 401});
  }

  const std::string token = random_token();
  const std::string csrf = random_token();
  if (auto opened = open_session(state, caller, token, csrf, copy.revision, now); !opened)
    co_return api_error_response(opened.error());

  json::Object answer;
  answer["csrf"] = csrf;
  answer["token"] = token;
  answer["expires_at"] = now + session_lifetime_seconds;
  HttpResponse response = json_response(200, json::write_compact(answer));
  response.set_header("set-cookie", login_cookie(token, input.request.secure || input.request.https));
  co_return response;
}

asio::awaitable<HttpResponse> logout(RouteInput input) {
  const AppState& state = input.state;
  const HttpRequest& request = input.request;
  for (const auto& candidate : {bearer_token(request.header("authorization")), session_cookie_value(request.header("cookie"))}) {
    if (!candidate) continue;
    const std::string key = sha256_hex(*candidate);
    std::lock_guard lock(state.login->mutex);
    state.login->value.sessions.erase(key);
  }
  HttpResponse response = json_response(200, R"({"logged_out":true})");
  response.set_header("set-cookie", std::string(logout_cookie));
  co_return response;
}

}  // namespace tavrin::server
