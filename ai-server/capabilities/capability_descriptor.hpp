#pragma once
// A model's capability descriptor from the catalog service, and the
// resolution of one revision into verified knowledge.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/capabilities/knowledge_entry.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::size_t descriptor_body_cap = 1'048'576;
inline constexpr std::size_t entity_tag_limit = 512;
inline constexpr std::uint64_t resolved_knowledge_limit = 8'388'608;

struct DescriptorResponse {
  std::optional<std::string> etag;
  std::uint16_t status = 0;
  json::Value descriptor;  // null for 304
};

// The header kept only when at most 512 bytes of visible ASCII and tabs.
std::optional<std::string> accepted_entity_tag(std::optional<std::string_view> header);

// The path, then "?platform=…&architecture=…", form-urlencoded.
Result<std::string> capability_descriptor_url(const AppState& state, const json::Value& subject,
                                              std::optional<std::uint64_t> revision);

// The `data` of a 2xx descriptor body: one strict JSON value within 1 MiB
// (INVALID_CAPABILITY_JSON), an envelope of `schemaVersion` "1.0" whose
// subject is `subject` (INVALID_CAPABILITY_KNOWLEDGE).
Result<json::Value> read_capability_descriptor(std::string_view body, const json::Value& subject);

boost::asio::awaitable<Result<DescriptorResponse>> fetch_capability_descriptor(const AppState& state,
                                                                               json::Value subject,
                                                                               std::optional<std::uint64_t> revision,
                                                                               std::optional<std::string> etag);

// The root checked against the descriptor's signed reference, every
// document it names fetched (or, with `cache_only`, taken from
// `cache.references`) and checked, then the contract rules. Nothing is kept
// on failure.
boost::asio::awaitable<Result<capabilities::KnowledgeEntry>> resolve_capability_document(
    const AppState& state, capabilities::CapabilityCache cache, bool cache_only);

}  // namespace tavrin::server
