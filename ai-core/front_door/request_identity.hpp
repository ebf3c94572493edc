#pragma once
// Who a request is and what it may do: the request identity, the scope rule,
// the credentials a request presents and the administrator session table.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai-core/api_error.hpp"

namespace tavrin {

struct Auth {
  // "key:<id>", "administrator", or a caller without either as the front
  // door names it (caller_identity.hpp); records of earlier releases say
  // "ip:<address>".
  std::string subject;
  std::vector<std::string> scopes;
  bool admin = false;
  bool authenticated = false;
  // The peer is a loopback address. While no administrator password is set
  // the management side is open to such peers only.
  bool local_peer = false;
};

// Which switch opens a scope: `require_client_keys` for inference, the
// administrator password for every other scope.
enum class ScopeSide { inference, management };

// The rule once the side's switch is known: an open side passes; otherwise
// the administrator, the scope itself or "admin" passes; else ACCESS_DENIED,
// 401 without an accepted credential and 403 with one.
Result<void> scope_rule(const Auth& auth, std::string_view scope, bool side_open);

// The administrator, or a holder of the scope itself or of "admin".
bool has_scope(const Auth& auth, std::string_view scope);

// The token after "Bearer " of the first Authorization value, when that
// value is visible text.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

// The value of the first piece named `name` of the first Cookie value, when
// that value is visible text.
std::optional<std::string> cookie_value(std::optional<std::string_view> cookie, std::string_view name);
// The same for the session cookie, `tavrin_session`.
std::optional<std::string> session_cookie_value(std::optional<std::string_view> cookie);

inline constexpr std::uint64_t session_lifetime_seconds = 28'800;

struct Session {
  std::string csrf;
  std::uint64_t expires_at = 0;
  std::uint64_t revision = 0;
};

// In memory only; sessions are keyed by the sha256_hex of their token.
struct LoginState {
  std::unordered_map<std::string, Session> sessions;
};

// Drops every session that has expired at `now` or was opened under another
// revision of the security record.
void purge_admin_sessions(std::unordered_map<std::string, Session>& sessions, std::uint64_t security_revision,
                          std::uint64_t now);

const Session* find_session(const std::unordered_map<std::string, Session>& sessions, std::string_view token_hash);

// Exact bytes; the caller lower-cases the host first.
bool host_set_contains(const std::set<std::string>& hosts, std::string_view host);

}  // namespace tavrin
