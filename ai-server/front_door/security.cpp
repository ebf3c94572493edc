#include "ai-server/front_door/security.hpp"

#include <algorithm>
#include <charconv>

#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::server {

bool is_loopback_peer(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

std::string peer_address_text(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    // Every request names its peer: dotted decimal without the C library's formatting.
    std::string text;  // at most 15 characters: no allocation
    for (const unsigned char byte : address.to_v4().to_bytes()) {
      if (!text.empty()) text.push_back('.');
      char digits[3];
      text.append(digits, std::to_chars(digits, digits + sizeof digits, byte).ptr);
    }
    return text;
  }
  return boost::asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
}

std::string peer_network(const boost::asio::ip::address& address) {
  boost::asio::ip::address_v4::bytes_type v4{};
  if (address.is_v4()) {
    v4 = address.to_v4().to_bytes();
  } else if (address.to_v6().is_v4_mapped()) {
    v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).to_bytes();
  } else {
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
  }
  if (v4[0] == 127) return "127.0.0.0/8";
  v4[3] = 0;
  return peer_address_text(boost::asio::ip::address_v4(v4)) + "/24";
}

std::string peer_caller(const HttpRequest& request) {
  if (!request.peer) return {};
  const auto& address = request.peer->address();
  if (request.peer_account && is_loopback_peer(address)) {
    if (const auto uid = request.peer_account->uid()) return std::string(account_caller_prefix) + std::to_string(*uid);
  }
  return peer_network(address);
}

Result<void> require_scope(const Auth& auth, const AppState& state, std::string_view scope, ScopeSide side) {
  bool open = side == ScopeSide::inference ? !state.settings_snapshot()->require_client_keys
                                           : !state.security_snapshot()->password_hash;
  if (side == ScopeSide::management) open = open && auth.local_peer;
  return scope_rule(auth, scope, open);
}

Result<Auth> authenticate_request(const AppState& state, const HttpRequest& request, bool mutating) {
  Auth auth;
  auth.subject = "ip:" + (request.peer ? peer_address_text(request.peer->address()) : std::string("local"));
  auth.local_peer = request.peer && is_loopback_peer(request.peer->address()) && !request.forwarded;
  const auto bearer = bearer_token(request.header("authorization"));
  const auto cookie = session_cookie_value(request.header("cookie"));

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
