#pragma once
// Checks and shapes of a chat request between its arrival and the engine.
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
// build_engine_request_body, the body sent to the engine, lives with the other engine bodies.
#include "ai-core/engine/engine_body.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// The first rule a chat-completions request breaks, code = message, and the
// member at fault.
std::expected<void, ValidationError> validate_chat_request(const json::Value& request);

// The chat request as the server runs it, before it is validated: a null
// member other than `model` and `messages`, and a null member of a message
// other than its `content`, is absent, as the OpenAI API takes it; a message
// with a `tool_calls` array and no `content` gets a null one, which the
// engine needs beside its calls; the members that ask nothing of this server
// (is_taken_member) are left out, and refused by name where their value asks
// more; the role "developer" is "system"; a `response_format` of type "text"
// is left out.
std::expected<json::Value, ValidationError> normalize_chat_request(const json::Value& request);

// One of the OpenAI API's members taken and left out, on the Responses API
// too when `responses`.
bool is_taken_member(std::string_view key, bool responses);
// UNSUPPORTED_PARAMETER naming a taken member whose value asks for more than
// this server does.
std::expected<void, ValidationError> check_taken_member(std::string_view key, const json::Value& value);

// The object without its null members, but those named in `kept`.
json::Object without_null_members(const json::Object& object, std::initializer_list<std::string_view> kept);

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
