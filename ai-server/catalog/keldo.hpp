#pragma once
// The client of the catalog service: its address policy and credential, the
// two lists, bounded fetches of signed manifests and release documents, the
// model offer built from a release, and the refresh that turns the lists
// into the server's catalog. No request is ever retried.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/web_address.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::size_t keldo_list_cap = 8'388'608;
inline constexpr std::size_t keldo_signature_cap = 16'384;
inline constexpr std::size_t keldo_manifest_cap = 8'388'608;
inline constexpr std::size_t keldo_document_cap = 1'048'576;

// INVALID_KELDO_URL (400) unless the address is https on the service's host
// at 443, without user, password or fragment, under one of its four paths.
Result<WebAddress> validate_keldo_url(const KeldoSettings& settings, std::string_view text);

// The X-Server-AI value; KELDO_CREDENTIAL_MISSING (503) for a blank setting.
Result<std::string> keldo_credential_header(const KeldoSettings& settings);

struct CatalogLists {
  std::vector<json::Value> models;
  std::vector<json::Value> engines;
};

// Both lists at once on the calling task; the first failure in time ends
// the join and abandons the other request.
boost::asio::awaitable<Result<CatalogLists>> join_catalog_fetches(const AppState& state, std::string platform);

struct KeldoResponse {
  unsigned status = 0;
  std::optional<std::string> etag;  // the raw header
  std::string body;                 // empty for 304
};

// SERVER_STOPPING (503): the shutdown token ended the request.
ApiError keldo_request_stopped();

// One GET on the blocking pool, 30 s for the whole exchange, racing the
// shutdown token. A 304 answers at once without its body; another non-2xx
// status is KELDO_UNAVAILABLE (503); the body is capped chunk by chunk
// (KELDO_RESPONSE_TOO_LARGE, 400).
boost::asio::awaitable<Result<KeldoResponse>> keldo_get(const AppState& state, std::string url,
                                                        std::vector<std::pair<std::string, std::string>> headers,
                                                        std::size_t cap);

// The body of a GET within `cap` bytes: the address checked against the
// catalog policy first, no credential and no conditional header, so a 304
// is KELDO_UNAVAILABLE too.
boost::asio::awaitable<Result<std::string>> keldo_bounded_get(const AppState& state, std::string url,
                                                              std::size_t cap);

// The manifest a reference names, once its digest and signature hold.
boost::asio::awaitable<Result<json::Value>> fetch_signed_manifest(const AppState& state, json::Value reference);

// A document named with its size and digest by a signed manifest.
struct DocumentReference {
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
};
boost::asio::awaitable<Result<json::Value>> fetch_release_document(const AppState& state, DocumentReference reference);

// One model offer from an accepted model entry; its compatible engines are
// the engine offers built before it.
boost::asio::awaitable<Result<Offer>> model_offer_from_release(const AppState& state, std::vector<Offer> engines,
                                                               json::Value entry);

// The catalog from both lists, every release verified; then the installed
// model offers brought up to date with it.
boost::asio::awaitable<Result<Catalog>> refresh_keldo_catalog(const AppState& state);

std::vector<std::string> installed_engine_ids(const std::vector<Offer>& installed);

}  // namespace tavrin::server
