#pragma once
// A GGUF file's header read from disk, through a small buffer rather than
// the whole header in memory, and what the server makes of it for a model:
// the context it runs with at most and the capabilities its header shows.
#include <cstdint>
#include <filesystem>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/gguf_metadata.hpp"

namespace tavrin::server {

// The contexts a model may run with.
inline constexpr std::uint32_t min_model_context = 512;
inline constexpr std::uint32_t max_model_context = 262'144;

// MODEL_UNREADABLE (400) for a file that cannot be opened or read;
// MODEL_HEADER_TOO_LONG (400) past the reader's bounds; MODEL_HEADER_UNREADABLE
// (400) for a damaged or cut header, or one without the architecture's context.
// What was read before a failure goes to `partial` when given.
Result<GgufHeader> read_model_header(const std::filesystem::path& file, GgufHeader* partial = nullptr);

// The header's context, at most the most the server runs; MODEL_CONTEXT_TOO_SMALL
// (400) below the least.
Result<std::uint32_t> model_context(const GgufHeader& header);

}  // namespace tavrin::server
