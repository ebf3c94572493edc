#pragma once
// The exact bytes of one document a capability root names: from this
// resolution, the previous cache, or a download, always checked against its
// size and digest.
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

// The document's bytes; `collected` gains it under its digest, within 127
// entries and 11,184,810 base64 characters. With `cache_only`, a document
// in neither map fails without a request.
boost::asio::awaitable<Result<std::string>> fetch_knowledge_reference(const AppState& state,
                                                                      const json::Value& descriptor,
                                                                      const json::Value& reference,
                                                                      const ReferenceMap& previous,
                                                                      ReferenceMap& collected, bool cache_only);

}  // namespace tavrin::server
