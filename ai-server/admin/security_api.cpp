#include "ai-server/admin/security_api.hpp"

#include <algorithm>
#include <set>

#include "ai-platform/blocking_pool.hpp"
#include "ai-server/admin/clients_api.hpp"
#include "ai-server/admin/login_api.hpp"
#include "ai-server/front_door/admin_password.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// Whether `keep` names the key.
bool kept(const std::optional<std::vector<std::string>>& keep, const std::string& id) {
  return keep && std::find(keep->begin(), keep->end(), id) != keep->end();
}

// The keys a password set after none keeps must be keys it settles, in
// `security` as it stands before the change: UNKNOWN_CLIENT (400) otherwise.
// Naming keys to keep while switching the password off is INVALID_ADMIN_ACCESS.
Result<void> check_kept_keys(const Security& security, const security::Password& body) {
  if (!body.keep_clients) return {};
  if (!body.enabled) return fail(400, "INVALID_ADMIN_ACCESS");
  for (const std::string& id : *body.keep_clients) {
    const auto found = security.clients.find(id);
    if (security.password_hash || found == security.clients.end() || !made_in_open_window(found->second))
      return fail(400, "UNKNOWN_CLIENT");
  }
  return {};
}

// A password set after none settles the keys made while management was
// open: those the request keeps are the administrator's from now on, the
// others are revoked. Their ids, revoked first; none for any other change.
Result<std::pair<std::vector<std::string>, std::vector<std::string>>> settle_open_window(
    const Security& before, Security& next, const std::optional<std::vector<std::string>>& keep) {
  std::pair<std::vector<std::string>, std::vector<std::string>> settled;
  if (before.password_hash || !next.password_hash) return settled;
  for (auto& [id, key] : next.clients) {
    if (!made_in_open_window(key)) continue;
    if (kept(keep, id)) {
      key.made_while_open = false;
      settled.second.push_back(id);
    } else {
      settled.first.push_back(id);
    }
  }
  // A key kept that is no longer one to settle (revoked while the password was hashed).
  if (keep && settled.second.size() != std::set<std::string>(keep->begin(), keep->end()).size())
    return fail(400, "UNKNOWN_CLIENT");
  return settled;
}

json::Array views_of(const Security& security, const std::vector<std::string>& ids) {
  json::Array views;
  for (const std::string& id : ids) views.push_back(client_view(security.clients.at(id)));
  return views;
}

}  // namespace

asio::awaitable<HttpResponse> security_status(RouteInput input) {
  json::Object answer;
  {
    std::lock_guard lock(input.state.shared->mutex);
    const SharedData& data = input.state.shared->value;
    answer["revision"] = data.security->revision;
    answer["admin_password_enabled"] = data.security->password_hash.has_value();
    answer["administrator_authenticated"] = input.auth.admin;
    answer["admin_username"] = input.auth.admin ? json::text_or_null(data.security->admin_username) : json::Value(nullptr);
    answer["require_client_keys"] = data.settings->require_client_keys;
  }
  co_return json_response(200, json::write_compact(answer));
}

asio::awaitable<HttpResponse> set_password(RouteInput input, security::Password body) {
  const AppState& state = input.state;
  Security copy;
  {
    std::lock_guard lock(state.shared->mutex);
    copy = *state.shared->value.security;
  }
  if (body.revision != copy.revision) co_return api_error_response(api_error_conflict("REVISION_CONFLICT"));
  if (auto checked = check_kept_keys(copy, body); !checked) co_return api_error_response(checked.error());
  auto turn = state.password_permits.line_up(std::string(password_change_line), true);
  if (!turn) co_return api_error_response(ApiError{"LOGIN_BUSY", 429});
  auto permitting = await_permit(std::move(*turn), password_turn_wait);
  auto permit = co_await std::move(permitting);
  if (!permit) co_return api_error_response(ApiError{"LOGIN_BUSY", 429});
  // Named first: g++ 12 miscompiles a capturing lambda inside an awaited call.
  auto change = [copy = std::move(copy), enabled = body.enabled, username = std::move(body.username),
                 password = std::move(body.password),
                 held = std::make_shared<PasswordPermits::Permit>(std::move(*permit))]() mutable -> Result<Security> {
    auto hashed = hash_admin_password(copy, enabled, username, password);
    held.reset();  // the permit goes as soon as the computation ends
    if (!hashed) return std::unexpected(hashed.error());
    return std::move(copy);
  };
  auto hashing = platform::run_blocking(std::move(change));
  auto changed = co_await std::move(hashing);
  if (!changed) co_return api_error_response(storage_unavailable_error());
  if (!*changed) co_return api_error_response(changed->error());
  Security next = std::move(**changed);

  json::Object answer;
  {
    std::lock_guard lock(state.shared->mutex);
    SharedData& data = state.shared->value;
    if (data.security->revision != body.revision) co_return api_error_response(api_error_conflict("REVISION_CONFLICT"));
    // Keys created or revoked while the password was hashed stay as they are
    // now, and those created meanwhile without a password are settled too.
    next.clients = data.security->clients;
    auto settled = settle_open_window(*data.security, next, body.keep_clients);
    if (!settled) co_return api_error_response(settled.error());
    const auto& [revoked, kept_ids] = *settled;
    if (auto saved = save_client_keys(state, data, std::move(next), revoked); !saved)
      co_return api_error_response(saved.error());
    {
      std::lock_guard login_lock(state.login->mutex);
      state.login->value.sessions.clear();
    }
    answer["revision"] = data.security->revision;
    answer["admin_password_enabled"] = data.security->password_hash.has_value();
    answer["admin_username"] = json::text_or_null(data.security->admin_username);
    answer["revoked_clients"] = views_of(*data.security, revoked);
    answer["kept_clients"] = views_of(*data.security, kept_ids);
  }
  co_return json_response(200, json::write_compact(answer));
}

void add_security_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"POST", "/api/v1/security/login", json_handler<security::Login>(&login, login_body_limit_bytes)});
  routes.push_back({"POST", "/api/v1/security/logout", plain_handler(&logout)});
  routes.push_back({"GET", "/api/v1/security", plain_handler(&security_status)});
  routes.push_back({"PUT", "/api/v1/security/password", json_handler<security::Password>(&set_password)});
  add_client_routes(routes);
}

}  // namespace tavrin::server
