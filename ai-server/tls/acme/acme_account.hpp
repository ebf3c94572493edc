#pragma once
// The server's one ACME account, kept in `tls/acme-account.json` (0600):
// loaded as stored, or registered at the built-in directory once and saved.
#include <boost/asio/awaitable.hpp>
#include <boost/describe/class.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-platform/acme/acme_client.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::string_view acme_account_path = "tls/acme-account.json";

struct AcmeAccountRecord {
  std::string id;         // the account URL
  std::string key_pkcs8;  // PKCS#8 DER, unpadded base64url
  std::optional<std::string> directory;
  json::Value urls;  // the directory's URLs, read only when `directory` is null

  static constexpr std::string_view record_name = "AcmeAccount";
  static constexpr std::array<std::string_view, 2> defaulted_members{"directory", "urls"};
  static constexpr std::array<std::string_view, 1> omitted_when_absent{"urls"};
};
BOOST_DESCRIBE_STRUCT(AcmeAccountRecord, (), (id, key_pkcs8, directory, urls))

// Nothing for a missing file; STORAGE_CORRUPT for one that does not read as
// the record, a key that is not canonical base64url or "urls" no object.
Result<std::optional<AcmeAccountRecord>> load_acme_account_file(const std::filesystem::path& data_dir);
Result<void> save_acme_account_file(const std::filesystem::path& data_dir, const AcmeAccountRecord& record);

// What one order or check works with: the client (its own transport) and the account.
struct AcmeSession {
  std::shared_ptr<const platform::AcmeClient> client;
  platform::AcmeAccount account;
};

boost::asio::awaitable<Result<AcmeSession>> load_or_create_acme_account(AppState state,
                                                                        std::optional<std::string> email);

// An ACME client call on the blocking pool; a thrown failure is ACME_REQUEST_FAILED's kind.
template <class T>
boost::asio::awaitable<platform::AcmeResult<T>> acme_call(std::move_only_function<platform::AcmeResult<T>()> call);

}  // namespace tavrin::server

#include "ai-server/tls/acme/acme_call.ipp"
