#pragma once
// Catalog-service requests of the capability knowledge, and the exact bytes
// of one document a root names: from this resolution, the previous cache,
// or a download, always checked against its size and digest.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::size_t knowledge_document_cap = 2'097'152;
inline constexpr std::size_t knowledge_map_entries = 128;  // must stay below
inline constexpr std::size_t knowledge_map_characters = 11'184'810;

using ReferenceMap = std::map<std::string, std::string, std::less<>>;

struct KeldoResponse {
  unsigned status = 0;
  std::optional<std::string> etag;  // the raw header
  std::string body;                 // empty for 304
};

// SERVER_STOPPING (503): the shutdown token ended the request.
ApiError capability_request_stopped();

// One GET on the blocking pool, 30 s for the whole exchange, racing the
// shutdown token. A 304 answers at once without its body; another non-2xx
// status is KELDO_UNAVAILABLE (503); the body is capped chunk by chunk
// (KELDO_RESPONSE_TOO_LARGE, 400).
boost::asio::awaitable<Result<KeldoResponse>> keldo_capability_get(
    const AppState& state, std::string url, std::vector<std::pair<std::string, std::string>> headers,
    std::size_t cap);

// The URL checked against the catalog policy first; no credential and no
// conditional header; a 304 is KELDO_UNAVAILABLE too.
boost::asio::awaitable<Result<std::string>> knowledge_bounded_get(const AppState& state, std::string url,
                                                                  std::size_t cap);

// The document's bytes; `collected` gains it under its digest, within 127
// entries and 11,184,810 base64 characters. With `cache_only`, a document
// in neither map fails without a request.
boost::asio::awaitable<Result<std::string>> fetch_knowledge_reference(const AppState& state,
                                                                      const json::Value& descriptor,
                                                                      const json::Value& reference,
                                                                      const ReferenceMap& previous,
                                                                      ReferenceMap& collected, bool cache_only);

}  // namespace tavrin::server
