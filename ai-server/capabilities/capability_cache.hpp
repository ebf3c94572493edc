#pragma once
// The capability cache file of one model: the revision descriptor as
// received and the exact bytes of every document, written pretty with two
// spaces, `references` sorted, no final line feed.
#include <filesystem>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/capabilities/knowledge_entry.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

inline constexpr std::uint64_t capability_cache_file_limit = 16'777'216;

// "capabilities/<offer id>.json".
std::string capability_cache_path(std::string_view offer_id);

json::Value capability_cache_to_json(const capabilities::CapabilityCache& cache);
// The file's bytes.
std::string capability_cache_text(const capabilities::CapabilityCache& cache);

// An object by member names (`etag` optional, others ignored) or an array
// of exactly four; INVALID_CAPABILITY_KNOWLEDGE (400) for any other form.
Result<capabilities::CapabilityCache> capability_cache_from_value(const json::Value& value);

// Atomic replace of the model's file; the storage error of the write.
Result<void> write_capability_cache(const std::filesystem::path& data_dir, std::string_view relative,
                                    const capabilities::CapabilityCache& cache);

}  // namespace tavrin::server
