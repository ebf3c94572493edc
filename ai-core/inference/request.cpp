/*
 * Each function here ignores its arguments and succeeds: validation passes, the metadata is none
 * and the provenance is a default one, so callers get no rejection from them.
 */
#include "ai-core/inference/request.hpp"

namespace tavrin {

// Placeholder bodies until the request rules land.
std::expected<void, ValidationError> validate_chat_request(const json::Value&) { return {}; }

std::expected<std::optional<RequestMetadata>, ValidationError> parse_request_metadata(
    const std::optional<json::Value>&) {
  return std::nullopt;
}

std::expected<Provenance, ValidationError> resolve_provenance(const std::optional<std::string>&,
                                                              const std::optional<RequestMetadata>&) {
  return Provenance{};
}

}  // namespace tavrin
