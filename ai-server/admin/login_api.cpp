#include "ai-server/admin/login_api.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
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

// What the signature of a window cookie covers, apart from every other use
// of the server's key.
constexpr std::string_view login_window_label = "login_window:";
constexpr std::size_t login_window_id_size = 43;

std::string login_window_signature(std::string_view secret, std::string_view id, std::uint64_t until,
                                   const LoginWindowHolder& holder) {
  std::string signed_text(login_window_label);
  signed_text.append(id).append(".").append(std::to_string(until));
  // Neither an account's name nor a PHC hash holds a line feed.
  signed_text.append("\n").append(holder.account).append("\n").append(holder.password_hash);
  return keyed_hmac_hex(secret, signed_text);
}

// The account a window cookie is bound to: the trier's group where it has
// one (an address's network), else the trier itself (a local account).
std::string_view holding_account(const LoginTrier& trier) { return trier.group.empty() ? trier.caller : trier.group; }

bool is_token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Who tries: the browser whose window cookie the server signed, else the
// address, account or proxied client, within its networks.
LoginTrierKeys trier_keys(const AppState& state, const HttpRequest& request, const LoginTrier& trier,
                          std::uint64_t now) {
  LoginTrierKeys keys{trier.caller, trier.wider};
  if (!trier.group.empty()) keys.folds.insert(keys.folds.begin(), trier.group);
  if (const auto cookie = cookie_value(request.header("cookie"), login_window_cookie_name)) {
    const auto security = state.security_snapshot();
    const std::string password_hash = security->password_hash.value_or("");
    const LoginWindowHolder holder{holding_account(trier), password_hash};

    if (auto browser = open_login_window(security->secret, *cookie, now, holder)) {
      keys.caller = "browser:" + *browser;
      keys.known = true;
    }
  }
  return keys;
}

// A place in the line for a password check, the attempt counted before the
// password is looked at, in the window that judges it (the trier's own, or
// one it shares). A trier past that window's limit, or whose turn in a
// shared window has not come, is refused without one, and so is a login
// whose line is full. A window without a try yet is "fresh": its try opens
// it even when refused, so that the next ones no longer wait among the
// fresh; a later try refused for a full line counts nothing. Each window
// that judges has its line, so that the tries it counts wait their turns
// together.
Result<PasswordPermits::Turn> count_login_attempt(const AppState& state, const LoginTrierKeys& trier, std::uint64_t now) {
  std::lock_guard lock(state.login_windows->mutex);
  LoginWindows& windows = state.login_windows->value;
  const auto judged = windows.judge(trier, now);
  if (judged.kind != LoginWindows::Judgement::Kind::open)
    return std::unexpected(ApiError{"LOGIN_LIMIT", 429, judged.retry_after});
  auto turn = state.password_permits.line_up(judged.window, judged.fresh);
  if (turn || judged.fresh) windows.count(trier, judged, now);
  if (!turn) return fail(429, "LOGIN_BUSY");
  return std::move(*turn);
}

Result<void> open_session(const AppState& state, const std::string& token, const std::string& csrf,
                          std::uint64_t revision, std::uint64_t now) {
  std::lock_guard shared_lock(state.shared->mutex);
  // The administrator access changed while the password was checked.
  if (state.shared->value.security->revision != revision) return fail(401, "INVALID_CREDENTIALS");
  std::lock_guard login_lock(state.login->mutex);
  auto& sessions = state.login->value.sessions;
  std::erase_if(sessions, [now](const auto& entry) { return entry.second.expires_at <= now; });
  if (sessions.size() >= live_session_limit) return fail(429, "SESSION_LIMIT");
  sessions[sha256_hex(token)] = Session{csrf, now + session_lifetime_seconds, revision};
  return {};
}

// The answer to a client that has gone; nobody reads it.
HttpResponse abandoned() { return api_error_response(ApiError{"REQUEST_CANCELLED", 409}); }

}  // namespace

std::string seal_login_window(std::string_view secret, std::string_view id, std::uint64_t until,
                              const LoginWindowHolder& holder) {
  std::string value(id);
  value.append(".").append(std::to_string(until)).append(".");
  value.append(login_window_signature(secret, id, until, holder));
  return value;
}

std::optional<std::string> open_login_window(std::string_view secret, std::string_view value, std::uint64_t now,
                                             const LoginWindowHolder& holder) {
  const auto first = value.find('.');
  if (first != login_window_id_size) return std::nullopt;
  const std::string_view id = value.substr(0, first);
  if (!std::all_of(id.begin(), id.end(), is_token_character)) return std::nullopt;
  const auto second = value.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view until_text = value.substr(first + 1, second - first - 1);
  std::uint64_t until = 0;
  const auto parsed = std::from_chars(until_text.data(), until_text.data() + until_text.size(), until);
  if (until_text.empty() || parsed.ec != std::errc() || parsed.ptr != until_text.data() + until_text.size() ||
      until_text.front() == '0')
    return std::nullopt;
  if (until <= now || until - now > login_window_cookie_seconds) return std::nullopt;
  if (!constant_time_equal(value.substr(second + 1), login_window_signature(secret, id, until, holder)))
    return std::nullopt;
  return std::string(id);
}

std::string login_window_cookie(std::string_view value, bool secure) {
  std::string cookie(login_window_cookie_name);
  cookie.append("=").append(value);
  cookie.append("; HttpOnly; SameSite=Strict; Path=/api/v1/security/login; Max-Age=");
  cookie.append(std::to_string(login_window_cookie_seconds));
  if (secure) cookie.append("; Secure");
  return cookie;
}

std::string login_cookie(std::string_view token, bool secure) {
  std::string cookie = "tavrin_session=";
  cookie.append(token);
  cookie.append("; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800");
  if (secure) cookie.append("; Secure");
  return cookie;
}

asio::awaitable<HttpResponse> login(RouteInput input, security::Login body) {
  const AppState& state = input.state;
  const HttpRequest& request = input.request;
  // From here on the connection is watched: a client that goes before its
  // check is not checked.
  (void)request.client_gone();
  const std::uint64_t now = state.clock();
  const LoginTrier who = login_trier(request);
  const LoginTrierKeys trier = trier_keys(state, request, who, now);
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
  auto permitting = await_permit(std::move(*counted), password_turn_wait, [&request] { return request.client_gone(); });
  auto permit = co_await std::move(permitting);
  if (!permit) co_return request.client_gone() ? abandoned() : api_error_response(ApiError{"LOGIN_BUSY", 429});
  // A permit handed over at once: the watch has one look at the connection
  // before the check.
  const auto executor = co_await asio::this_coro::executor;
  auto looking = asio::post(executor, asio::use_awaitable);
  co_await std::move(looking);
  if (request.client_gone()) co_return abandoned();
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
  if (auto opened = open_session(state, token, csrf, copy.revision, now); !opened)
    co_return api_error_response(opened.error());
  {
    std::lock_guard lock(state.login_windows->mutex);
    state.login_windows->value.signed_in(trier, now);
  }

  json::Object answer;
  answer["csrf"] = csrf;
  answer["token"] = token;
  answer["expires_at"] = now + session_lifetime_seconds;
  HttpResponse response = json_response(200, json::write_compact(answer));
  const bool secure = request.secure || request.https;
  response.set_header("set-cookie", login_cookie(token, secure));
  // The browser's window of its own for the next logins, bound to the account
  // that signed in and the password it signed in with: a new one each time.
  const std::string window = seal_login_window(state.security_snapshot()->secret, random_token(),
                                               now + login_window_cookie_seconds,
                                               {holding_account(who), copy.password_hash.value_or("")});
  response.headers.emplace_back("set-cookie", login_window_cookie(window, secure));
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
