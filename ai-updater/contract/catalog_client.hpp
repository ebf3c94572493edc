#pragma once
// The client of the release catalog: the address policy of every request
// (one origin, two path prefixes, no credentials), redirects followed under
// that policy, HTTP outcomes as codes, small JSON documents under a cap, and
// the signed release and offer of a version. Calls block: the server runs
// them on its blocking pool.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-platform/http_client.hpp"
#include "ai-updater/contract/release.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// Fixed when the program is built; empty settings refuse every request
// (UPDATE_URL_REFUSED) and every signature (UPDATE_KEY_INVALID).
struct CatalogSettings {
  std::string origin;       // "https://" and the host, default port, no path
  std::string release_key;  // base64 of the two-line minisign public key file
};
const CatalogSettings& built_catalog_settings();
// The authorities the build names for the release catalog (PEM, from the
// file TAVRIN_UPDATE_CATALOG_ROOTS); empty where it names none.
std::string_view built_catalog_roots();

// Whom a client of the release catalog trusts, the server's release list
// and the updater's downloads alike: a PEM file named in place of the rest
// (a test's), else the build's roots where it names them, else the system's
// store. And, for tests, where a connection meant for the origin goes.
struct CatalogTrust {
  std::string roots_pem;
  std::string ca_file;
  std::vector<std::string> connect_to;
};
// The build's: its roots, no file.
CatalogTrust built_catalog_trust();

// A new client of the catalog that trusts as `trust` says:
// "UPDATE_HTTP_UNAVAILABLE" when none can be made.
CodeResult<platform::HttpClient> build_catalog_client(const CatalogTrust& trust);

inline constexpr std::size_t catalog_document_limit = 65536;
inline constexpr int catalog_request_limit = 5;
inline constexpr std::chrono::seconds catalog_request_timeout{300};

// Takes each piece of a 2xx body; a failure stops the transfer and is the
// request's result.
using CatalogBodySink = std::function<CodeResult<void>(std::string_view piece)>;

// Looks at the head of the final 2xx answer before any of its body; a
// failure stops the transfer and is the request's result.
using CatalogHeadCheck = std::function<CodeResult<void>(const platform::HttpClientHead& head)>;

// GET under the policy, at most five requests (four redirects). The body of
// the final 2xx answer goes to the sink.
CodeResult<void> send_catalog_request(const platform::HttpClient& client, const CatalogSettings& settings,
                                      std::string_view url, const CatalogBodySink& sink,
                                      std::shared_ptr<std::atomic<bool>> abandon = {},
                                      const CatalogHeadCheck& head_check = {});

// One JSON value of at most 65,536 bytes, only whitespace after it.
CodeResult<json::Value> fetch_json_document(const platform::HttpClient& client, const CatalogSettings& settings,
                                            std::string_view url);

struct VerifiedRelease {
  SignedRelease signed_release;
  Release release;
};

// The signed release document of a version for this build's target (any
// other is UPDATE_TARGET_INVALID), opened with the built-in key; its manifest
// must name exactly that version.
CodeResult<VerifiedRelease> fetch_signed_release(const platform::HttpClient& client, const CatalogSettings& settings,
                                                 std::string_view version, std::string_view target);

struct ReleaseOffer {
  json::Value document;  // the channel's latest-release document
  VerifiedRelease verified;
};

// The channel's newer release for this build's target, none when it offers
// nothing newer (or answers 404), after the offer's download entry was held
// against the signed manifest.
CodeResult<std::optional<ReleaseOffer>> fetch_release_offer(const platform::HttpClient& client,
                                                            const CatalogSettings& settings, std::string_view channel,
                                                            std::string_view target,
                                                            std::string_view installed_version);

std::string latest_release_url(const CatalogSettings& settings, std::string_view channel, std::string_view target);
std::string signed_release_url(const CatalogSettings& settings, std::string_view version, std::string_view target);
std::string package_download_url(const CatalogSettings& settings, const Release& release);

}  // namespace tavrin::updater
