#pragma once
// The user's credential store: one secret per connection, in the default
// collection of the Secret Service, found by the application's id and the
// connection's id. Calls block (they talk to the session bus): run them on
// the blocking pool.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::platform {

// `missing`: the store answered and holds no such secret; `locked`: it holds
// one in a collection that stays locked (its unlock prompt was dismissed or
// could not show); `unavailable`: no store could be reached or it refused.
enum class VaultFault { missing, locked, unavailable };

class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  virtual std::expected<std::string, VaultFault> read(std::string_view connection_id) = 0;
  virtual std::expected<void, VaultFault> store(std::string_view connection_id, std::string_view secret) = 0;
  // A missing secret is no failure.
  virtual std::expected<void, VaultFault> remove(std::string_view connection_id) = 0;
};

// The Secret Service of the session bus (libsecret). Items carry the
// attributes "application" = `application_id` and "connection".
std::shared_ptr<CredentialVault> secret_service_vault(std::string application_id);

}  // namespace tavrin::platform
