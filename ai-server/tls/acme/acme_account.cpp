/*
 * Gives an order the ACME client and account it works with, from the account file when there is
 * one and otherwise by registering and saving a new account. A stored record leads to the
 * directory in one of two ways: by an address fetched again on each load, or by the URLs kept in
 * the record itself. Client calls go through acme_call and are awaited, and their failures become
 * API errors. Decoded key bytes are wiped from memory after use on both paths.
 */
#include "ai-server/tls/acme/acme_account.hpp"

#include <openssl/crypto.h>

#include "ai-core/tokens.hpp"
#include "ai-server/startup/corrupt_state_file.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tls/acme/acme_errors.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using platform::AcmeAccount;
using platform::AcmeClient;
using platform::AcmeDirectory;
using platform::AcmeResult;

namespace {

// The stored URLs stand in for the directory document.
Result<AcmeDirectory> stored_directory(const json::Value& urls) {
  // Written back to text so that the reader of directory documents checks the stored URLs too.
  auto directory = platform::read_acme_directory(json::write_compact(urls));
  if (!directory) return fail(503, "ACME_REQUEST_FAILED");
  return std::move(*directory);
}

asio::awaitable<Result<AcmeSession>> load_account(std::shared_ptr<const AcmeClient> client,
                                                  const AcmeAccountRecord& record) {
  auto der = base64url_decode_strict(record.key_pkcs8);
  auto key = der ? platform::EcKey::from_pkcs8_der(*der) : std::nullopt;
  // Wiped right after parsing, whether or not the key was accepted; from here on only `key` holds
  // it.
  if (der) OPENSSL_cleanse(der->data(), der->size());
  if (!key) co_return fail(503, "ACME_ACCOUNT_INVALID");
  if (record.directory) {
    std::string url = *record.directory;
    std::move_only_function<AcmeResult<AcmeDirectory>()> fetch = [client, url] { return client->fetch_directory(url); };
    auto fetching = acme_call<AcmeDirectory>(std::move(fetch));
    auto directory = co_await std::move(fetching);
    if (!directory) co_return std::unexpected(acme_error_code(directory.error()));
    co_return AcmeSession{client, AcmeAccount{record.id, std::move(*key), std::move(*directory)}};
  }
  // A record with neither a directory address nor URLs passes the file check, so it is turned down
  // here.
  if (!record.urls.is_object()) co_return fail(503, "ACME_REQUEST_FAILED");
  auto directory = stored_directory(record.urls);
  if (!directory) co_return std::unexpected(directory.error());
  co_return AcmeSession{client, AcmeAccount{record.id, std::move(*key), std::move(*directory)}};
}

}  // namespace

Result<std::optional<AcmeAccountRecord>> load_acme_account_file(const std::filesystem::path& data_dir) {
  auto loaded = load_state_file<AcmeAccountRecord>(data_dir, acme_account_path);
  if (loaded && *loaded) {
    const auto& record = **loaded;
    // Checked at load, so a damaged key is reported as corrupt storage and not later as an invalid
    // account. Null URLs are fine, as they are what a new registration saves.
    if (!base64url_decode_strict(record.key_pkcs8) || !(record.urls.is_null() || record.urls.is_object()))
      loaded = std::unexpected(storage_corrupt_error());
  }
  return noting_corrupt_file(std::move(loaded), data_dir / acme_account_path);
}

Result<void> save_acme_account_file(const std::filesystem::path& data_dir, const AcmeAccountRecord& record) {
  return save_state_file(data_dir, acme_account_path, record);
}

asio::awaitable<Result<AcmeSession>> load_or_create_acme_account(AppState state, std::optional<std::string> email) {
  auto created = AcmeClient::create(state.tls_environment->outbound_ca_pem);
  if (!created) co_return std::unexpected(acme_error_code(created.error()));
  std::shared_ptr<const AcmeClient> client = std::move(*created);
  auto stored = load_acme_account_file(state.data_dir());
  if (!stored) co_return std::unexpected(stored.error());
  // A stored account is used as it is: `email` counts only for a first registration, and a changed
  // address does not reach the authority from here.
  if (*stored) {
    auto loading = load_account(client, **stored);
    co_return co_await std::move(loading);
  }
  std::vector<std::string> contact;
  if (email) contact.push_back("mailto:" + *email);
  std::string directory_url = state.tls_environment->acme_directory;
  std::move_only_function<AcmeResult<AcmeAccount>()> registration = [client, directory_url, contact]() mutable {
    return client->register_account(directory_url, std::move(contact));
  };
  auto registering = acme_call<AcmeAccount>(std::move(registration));
  auto account = co_await std::move(registering);
  if (!account) co_return std::unexpected(acme_error_code(account.error()));
  std::string der = account->key.pkcs8_der();
  // The directory's address is saved and its URLs are left null, so the next load takes the
  // fetching branch of load_account.
  AcmeAccountRecord record{account->url, base64url(der), directory_url, nullptr};
  OPENSSL_cleanse(der.data(), der.size());
  // The account is handed out only once it is saved; otherwise the next call would find no file
  // and register another. The encoded key is wiped before the result is looked at, so a failed
  // save leaves no copy in the record either.
  auto saved = save_acme_account_file(state.data_dir(), record);
  OPENSSL_cleanse(record.key_pkcs8.data(), record.key_pkcs8.size());
  if (!saved) co_return std::unexpected(saved.error());
  co_return AcmeSession{client, std::move(*account)};
}

}  // namespace tavrin::server
