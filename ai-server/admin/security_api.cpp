#include "ai-server/admin/security_api.hpp"

#include "ai-platform/blocking_pool.hpp"
#include "ai-server/admin/clients_api.hpp"
#include "ai-server/admin/login_api.hpp"
#include "ai-server/front_door/admin_password.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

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
    // Keys created or revoked while the password was hashed stay as they are now.
    next.clients = data.security->clients;
    if (auto saved = save_state_file(state.data_dir(), "security.json", next); !saved)
      co_return api_error_response(saved.error());
    data.security.replace(std::move(next));
    {
      std::lock_guard login_lock(state.login->mutex);
      state.login->value.sessions.clear();
    }
    answer["revision"] = data.security->revision;
    answer["admin_password_enabled"] = data.security->password_hash.has_value();
    answer["admin_username"] = json::text_or_null(data.security->admin_username);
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
