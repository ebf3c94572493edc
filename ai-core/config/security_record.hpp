#pragma once
// Who may call the server: the administrator's name and password hash, the
// server's HMAC secret and the client keys (`security.json`).
#include <boost/describe/class.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin {

struct ClientKey {
  std::string id;    // UUID version 4, hyphenated, lower case; also its name in `clients`
  std::string name;
  std::string hash;  // sha256_hex of the key's text; the text itself is never kept
  std::vector<std::string> scopes;
  std::uint64_t created_at = 0;
  bool revoked = false;
  std::optional<std::string> preferred_model;
  // When it was revoked, Unix seconds; absent in a record written before
  // revocations were dated (it counts as revoked before all that are).
  std::optional<std::uint64_t> revoked_at;
  // Made while no administrator password was in force, when anyone who
  // could manage the server could make it; false once an administrator made
  // or kept it. Absent in a record of an earlier release, which did not say.
  std::optional<bool> made_while_open;

  static constexpr std::string_view record_name = "ClientKey";
  static constexpr bool skip_unknown_members = true;
  static constexpr std::array<std::string_view, 2> defaulted_members{"revoked_at", "made_while_open"};
  static constexpr std::array<std::string_view, 2> omitted_when_absent{"revoked_at", "made_while_open"};
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientKey, (),
                      (id, name, hash, scopes, created_at, revoked, preferred_model, revoked_at, made_while_open))

struct Security {
  std::uint64_t revision = 0;
  std::optional<std::string> admin_username;
  std::optional<std::string> password_hash;  // absent: no administrator password is set
  std::string secret;                        // HMAC key, its 43 characters as stored
  std::map<std::string, ClientKey> clients;  // ascending byte order of the ids

  static constexpr std::string_view record_name = "Security";
  static constexpr bool skip_unknown_members = true;
  friend bool operator==(const Security&, const Security&) = default;
};
BOOST_DESCRIBE_STRUCT(Security, (), (revision, admin_username, password_hash, secret, clients))

// The keys in force at most; the record holds as many keys at most, revoked
// ones kept for the audit while the bound leaves room for them.
inline constexpr std::size_t client_key_limit = 1000;

// The record of a first start; the caller supplies a new random_token.
Security fresh_security(std::string secret);

// A key as the management API creates it, from the key's text shown once to
// the caller.
ClientKey make_client_key(std::string id, std::string name, std::string_view key_text,
                          std::vector<std::string> scopes, std::uint64_t created_at);

// Adds a key under its id; CLIENT_LIMIT (409) while 1000 keys are in force.
// Where the record holds 1000 keys, the one revoked longest ago makes room.
Result<void> insert_client_key(Security& security, ClientKey key);

// Revokes the key, dated `now` the first time; a key revoked already stays as it was.
void revoke_client_key(ClientKey& key, std::uint64_t now);

// Whether setting a password after none settles the key: it is in force,
// holds a management scope (any but "inference"), and was made while
// management was open, or by an earlier release, which did not record it.
bool made_in_open_window(const ClientKey& key);

// The first key, in id order, that is not revoked and whose hash is the
// token's digest; every hash is compared in full.
const ClientKey* match_bearer_token(const Security& security, std::string_view token);

}  // namespace tavrin
