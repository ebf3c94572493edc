#include "ai-platform/credential_vault.hpp"

#include <libsecret/secret.h>

#include <cstring>

namespace tavrin::platform {

namespace {

// Items are stored under the schema's name, and found by their attributes alone: a locked
// keyring matches only those, and a remembered key in it is then asked to be unlocked instead of
// looking absent.
template <SecretSchemaFlags flags>
const SecretSchema* connection_schema() {
  static const SecretSchema schema = {
      "org.tavrin.AIChat.ConnectionKey",
      flags,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"connection", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

class SecretServiceVault final : public CredentialVault {
 public:
  explicit SecretServiceVault(std::string application_id) : application_(std::move(application_id)) {}

  std::expected<std::string, VaultFault> read(std::string_view connection_id) override {
    const std::string id(connection_id);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(connection_schema<SECRET_SCHEMA_DONT_MATCH_NAME>(), nullptr, &error, "application",
                                                application_.c_str(), "connection", id.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return std::unexpected(VaultFault::unavailable);
    }
    if (!secret) return std::unexpected(VaultFault::missing);
    std::string value(secret);
    secret_password_free(secret);
    return value;
  }

  std::expected<void, VaultFault> store(std::string_view connection_id, std::string_view secret) override {
    const std::string id(connection_id);
    const std::string value(secret);
    const std::string label = "Tavrin AI Chat connection key " + id;
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(connection_schema<SECRET_SCHEMA_NONE>(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                   &error, "application", application_.c_str(), "connection", id.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!stored) return std::unexpected(VaultFault::unavailable);
    return {};
  }

  std::expected<void, VaultFault> remove(std::string_view connection_id) override {
    const std::string id(connection_id);
    GError* error = nullptr;
    secret_password_clear_sync(connection_schema<SECRET_SCHEMA_DONT_MATCH_NAME>(), nullptr, &error, "application", application_.c_str(), "connection",
                               id.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return std::unexpected(VaultFault::unavailable);
    }
    return {};
  }

 private:
  std::string application_;
};

}  // namespace

std::shared_ptr<CredentialVault> secret_service_vault(std::string application_id) {
  return std::make_shared<SecretServiceVault>(std::move(application_id));
}

}  // namespace tavrin::platform
