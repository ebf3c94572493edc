/*
 * Builds the security record and its client keys, and adds, revokes and looks up keys. A key's
 * text is hashed when the key is made and a token is hashed the same way, so lookup compares
 * digests only. Revoking just marks a key; insertion removes a revoked one when room is needed.
 */
#include "ai-core/config/security_record.hpp"

#include <algorithm>
#include <tuple>

#include "ai-core/tokens.hpp"

namespace tavrin {

Security fresh_security(std::string secret) {
  Security security;
  security.revision = 1;
  security.secret = std::move(secret);
  return security;
}

ClientKey make_client_key(std::string id, std::string name, std::string_view key_text,
                          std::vector<std::string> scopes, std::uint64_t created_at) {
  ClientKey key;
  key.id = std::move(id);
  key.name = std::move(name);
  key.hash = sha256_hex(key_text);
  key.scopes = std::move(scopes);
  key.created_at = created_at;
  return key;
}

Result<void> insert_client_key(Security& security, ClientKey key) {
  auto& clients = security.clients;
  const auto in_force =
      std::count_if(clients.begin(), clients.end(), [](const auto& entry) { return !entry.second.revoked; });
  if (static_cast<std::size_t>(in_force) >= client_key_limit) return fail(409, "CLIENT_LIMIT");
  // Fewer than 1000 keys are in force here, so a full record holds a revoked one and the erase
  // below has a valid target. Replacing an existing id needs no room.
  if (clients.size() >= client_key_limit && !clients.contains(key.id)) {
    // Revoked longest ago: undated revocations first, then by date, by creation, by id.
    const auto order = [](const ClientKey& key) {
      // False sorts before true, so undated keys go first; on a full tie the strict comparison
      // keeps the lower id.
      return std::tuple{key.revoked_at.has_value(), key.revoked_at, key.created_at};
    };
    auto oldest = clients.end();
    for (auto at = clients.begin(); at != clients.end(); ++at)
      if (at->second.revoked && (oldest == clients.end() || order(at->second) < order(oldest->second))) oldest = at;
    clients.erase(oldest);
  }
  // Copied first, because the key itself is moved in the next call.
  std::string id = key.id;
  clients.insert_or_assign(std::move(id), std::move(key));
  return {};
}

void revoke_client_key(ClientKey& key, std::uint64_t now) {
  // Keeps the first date, which the eviction order depends on.
  if (key.revoked) return;
  key.revoked = true;
  key.revoked_at = now;
}

bool made_in_open_window(const ClientKey& key) {
  const bool manages = std::any_of(key.scopes.begin(), key.scopes.end(), [](const std::string& scope) {
    return scope != "inference";
  });
  return !key.revoked && manages && key.made_while_open.value_or(true);
}

const ClientKey* match_bearer_token(const Security& security, std::string_view token) {
  const std::string digest = sha256_hex(token);
  const ClientKey* found = nullptr;
  // Every key is looked at, so the time taken does not tell which one matched.
  for (const auto& [id, key] : security.clients) {
    const bool equal = constant_time_equal(key.hash, digest);
    if (equal && !key.revoked && found == nullptr) found = &key;
  }
  return found;
}

}  // namespace tavrin
