#pragma once
// Checks and shapes of a chat request between its arrival and the engine.
#include <expected>
#include <optional>
#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// The first rule a chat-completions request breaks, code = message.
std::expected<void, ValidationError> validate_chat_request(const json::Value& request);

// The body sent to the engine: server-only members dropped,
// `max_completion_tokens` as `max_tokens`, the effort as the template switch.
json::Value build_engine_request_body(const json::Value& request);

// A job's declared client metadata, normalised; none when it declares nothing.
std::expected<std::optional<RequestMetadata>, ValidationError> parse_request_metadata(
    const std::optional<json::Value>& client_metadata);

// Who asked and why, from the calling key's name and the declaration.
std::expected<Provenance, ValidationError> resolve_provenance(const std::optional<std::string>& key_name,
                                                              const std::optional<RequestMetadata>& metadata);

}  // namespace tavrin
