/*
 * Turns a request's raw header values into credentials and decides from its Auth whether a scope
 * is granted. Nothing here keeps state: the session map belongs to the caller. A lookup tests
 * neither expiry nor revision, so it relies on a purge before it.
 */
#include "ai-core/front_door/request_identity.hpp"

#include "ai-core/unicode.hpp"

namespace tavrin {

Result<void> scope_rule(const Auth& auth, std::string_view scope, bool side_open) {
  if (side_open || has_scope(auth, scope)) return {};
  return fail(auth.authenticated ? 403 : 401, "ACCESS_DENIED");
}

bool has_scope(const Auth& auth, std::string_view scope) {
  if (auth.admin) return true;
  for (const auto& held : auth.scopes)
    if (held == scope || held == "admin") return true;
  return false;
}

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  constexpr std::string_view prefix = "Bearer ";
  // The match is exact in case and spacing: "bearer abc" gives nothing, and a second space would
  // stay in the token.
  if (!authorization || !is_visible_text(*authorization) || !authorization->starts_with(prefix)) return std::nullopt;
  return std::string(authorization->substr(prefix.size()));
}

std::optional<std::string> cookie_value(std::optional<std::string_view> cookie, std::string_view name) {
  if (!cookie || !is_visible_text(*cookie)) return std::nullopt;
  std::string_view rest = *cookie;
  while (true) {
    const auto semicolon = rest.find(';');
    const std::string_view piece = trim_unicode_whitespace(rest.substr(0, semicolon));
    // The size test comes first to keep the index in bounds; the '=' test stops
    // "tavrin_session2=x" from matching "tavrin_session". An empty value is returned as an empty
    // string, not as nullopt.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=')
      return std::string(piece.substr(name.size() + 1));
    if (semicolon == std::string_view::npos) return std::nullopt;
    // After a trailing semicolon the rest is empty, and the next round ends the search.
    rest.remove_prefix(semicolon + 1);
  }
}

std::optional<std::string> session_cookie_value(std::optional<std::string_view> cookie) {
  return cookie_value(cookie, "tavrin_session");
}

void purge_admin_sessions(std::unordered_map<std::string, Session>& sessions, std::uint64_t security_revision,
                          std::uint64_t now) {
  std::erase_if(sessions, [&](const auto& entry) {
    return entry.second.expires_at <= now || entry.second.revision != security_revision;
  });
}

const Session* find_session(const std::unordered_map<std::string, Session>& sessions, std::string_view token_hash) {
  const auto found = sessions.find(std::string(token_hash));
  // The pointer leads into the map and dangles once that session is erased, as by a purge.
  return found == sessions.end() ? nullptr : &found->second;
}

bool host_set_contains(const std::set<std::string>& hosts, std::string_view host) {
  return hosts.find(std::string(host)) != hosts.end();
}

}  // namespace tavrin
