#pragma once
// Checks and shapes of a chat request between its arrival and the engine.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
// build_engine_request_body, the body sent to the engine, lives with the other engine bodies.
#include "ai-core/engine/engine_body.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// The first rule a chat-completions request breaks, code = message.
std::expected<void, ValidationError> validate_chat_request(const json::Value& request);

// 1 to 64 bytes of A-Z a-z 0-9 _ -; no name fails.
bool is_valid_function_name(std::optional<std::string_view> name);

// A client's JSON schema: nothing deeper than 64 levels below the root
// (`depth` 0), and every `$ref` local ("#...").
bool is_supported_schema(const json::Value& schema, unsigned depth);

// A job's declared client metadata, normalised; none when it declares nothing.
std::expected<std::optional<RequestMetadata>, ValidationError> parse_request_metadata(
    const std::optional<json::Value>& client_metadata);

// Who asked and why, from the calling key's name and the declaration.
std::expected<Provenance, ValidationError> resolve_provenance(const std::optional<std::string>& key_name,
                                                              const std::optional<RequestMetadata>& metadata);

}  // namespace tavrin
