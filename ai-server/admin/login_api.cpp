#include "ai-server/admin/login_api.hpp"

#include <chrono>

#include "ai-core/tokens.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/interval_timer.hpp"
#include "ai-server/front_door/admin_password.hpp"
#include "ai-server/front_door/caller_identity.hpp"
#include "ai-server/front_door/security.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// A wrong answer is slowed down so that guessing stays slow even while the
// attempt window is fresh.
constexpr std::chrono::milliseconds wrong_credentials_delay{100};

using platform::pause;

LoginTrierKeys trier_keys(const HttpRequest& request) {
  LoginTrier trier = login_trier(request);
  LoginTrierKeys keys{std::move(trier.caller), std::move(trier.wider)};
  if (!trier.group.empty()) keys.folds.insert(keys.folds.begin(), std::move(trier.group));
  return keys;
}

// A place in the line for a password check, the attempt counted before the
// password is looked at, in the window that judges it (the trier's own, or
// one it shares). A trier past that window's limit is refused without one,
// and so is a login whose line is full. A window without a try yet is
// "fresh": its try opens it even when refused, so that the next ones no
// longer wait among the fresh; a later try refused for a full line counts
// nothing. Each window that judges has its line, so that the tries it
// counts wait their turns together.
Result<PasswordPermits::Turn> count_login_attempt(const AppState& state, const LoginTrierKeys& trier, std::uint64_t now) {
  std::lock_guard lock(state.login->mutex);
  LoginWindows& windows = state.login->value.windows;
  const auto judged = windows.judge(trier, now);
  if (judged.kind != LoginWindows::Judgement::Kind::open) return fail(429, "LOGIN_LIMIT");
  auto turn = state.password_permits.line_up(judged.window, judged.fresh);
  if (turn || judged.fresh) windows.count(trier, judged, now);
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
  state.login->value.windows.forget(caller);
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
  const LoginTrierKeys trier = trier_keys(input.request);
  auto counted = count_login_attempt(state, trier, now);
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
  if (auto opened = open_session(state, trier.caller, token, csrf, copy.revision, now); !opened)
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
