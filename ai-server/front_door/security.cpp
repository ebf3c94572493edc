#include "ai-server/front_door/security.hpp"

#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::server {

Result<void> require_scope(const Auth& auth, const AppState& state, std::string_view scope, ScopeSide side) {
  bool open = side == ScopeSide::inference ? !state.settings_snapshot()->require_client_keys
                                           : !state.security_snapshot()->password_hash;
  if (side == ScopeSide::management) open = open && auth.local_peer;
  return scope_rule(auth, scope, open);
}

Result<Auth> authenticate_request(const AppState& state, const HttpRequest& request, bool mutating) {
  Auth auth;
  auth.subject = keyless_caller(request);
  auth.local_peer = request.peer && is_loopback_peer(request.peer->address()) && !request.forwarded;
  const auto bearer = bearer_token(request.header("authorization"));
  // A login is judged by the name and password it carries: the session
  // cookie a browser sends along with its window cookie is neither its
  // credential nor a reason to refuse it.
  std::optional<std::string> cookie;
  if (request.path() != "/api/v1/security/login") cookie = session_cookie_value(request.header("cookie"));

  if (bearer) {
    const std::shared_ptr<const Security> security = state.security_snapshot();
    if (const ClientKey* key = match_bearer_token(*security, *bearer)) {
      auth.subject = "key:" + key->id;
      auth.scopes = key->scopes;
      auth.admin = false;
      for (const auto& scope : key->scopes) auth.admin = auth.admin || scope == "admin";
      auth.authenticated = true;
    }
  }
  const std::optional<std::string>& token = cookie ? cookie : bearer;
  if (!token) return auth;

  const std::string token_hash = sha256_hex(*token);
  std::lock_guard login_lock(state.login->mutex);
  // The revision is read under the session lock: a login that stored its
  // session under a newer revision published that revision first.
  auto& sessions = state.login->value.sessions;
  purge_admin_sessions(sessions, state.security_snapshot()->revision, state.clock());
  const Session* session = find_session(sessions, token_hash);
  if (!session) return auth;
  if (mutating && cookie) {
    const auto csrf = request.header("x-csrf-token");
    if (!csrf || !is_visible_text(*csrf) || !constant_time_equal(*csrf, session->csrf))
      return fail(403, "CSRF_REQUIRED");
  }
  auth.subject = "administrator";
  auth.scopes = {"admin"};
  auth.admin = true;
  auth.authenticated = true;
  return auth;
}

}  // namespace tavrin::server
