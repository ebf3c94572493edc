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

// Whether the store holds a matching item that it keeps locked: a lookup whose unlock prompt was
// dismissed finds nothing, as if it held none. Searched without unlocking, so that nothing asks.
bool held_locked(const std::string& application, const std::string& id) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("application"), const_cast<char*>(application.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("connection"), const_cast<char*>(id.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, connection_schema<SECRET_SCHEMA_DONT_MATCH_NAME>(), attributes,
                                            SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) g_error_free(error);
  bool locked = false;
  for (GList* item = items; item; item = item->next) locked = locked || secret_item_get_locked(SECRET_ITEM(item->data));
  g_list_free_full(items, g_object_unref);
  return locked;
}

class SecretServiceVault final : public CredentialVault {
 public:
  explicit SecretServiceVault(std::string application_id) : application_(std::move(application_id)) {}

  std::expected<std::string, VaultFault> read(std::string_view connection_id) override {
    const std::string id(connection_id);
    auto found = lookup(id);
    if (found || found.error() != VaultFault::unavailable) return found;
    // libsecret keeps the connection it made first: a keyring started again since answers on a
    // new one.
    secret_service_disconnect();
    return lookup(id);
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
  std::expected<std::string, VaultFault> lookup(const std::string& id) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(connection_schema<SECRET_SCHEMA_DONT_MATCH_NAME>(), nullptr, &error, "application",
                                                application_.c_str(), "connection", id.c_str(), nullptr);
    if (error) {
      g_error_free(error);
      return std::unexpected(held_locked(application_, id) ? VaultFault::locked : VaultFault::unavailable);
    }
    if (!secret) return std::unexpected(held_locked(application_, id) ? VaultFault::locked : VaultFault::missing);
    std::string value(secret);
    secret_password_free(secret);
    return value;
  }

  std::string application_;
};

}  // namespace

std::shared_ptr<CredentialVault> secret_service_vault(std::string application_id) {
  return std::make_shared<SecretServiceVault>(std::move(application_id));
}

}  // namespace tavrin::platform
