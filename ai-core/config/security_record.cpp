#include "ai-core/config/security_record.hpp"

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
  if (security.clients.size() >= client_key_limit) return fail(409, "CLIENT_LIMIT");
  std::string id = key.id;
  security.clients.insert_or_assign(std::move(id), std::move(key));
  return {};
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
