/*
 * Converts a model's cached capability knowledge between memory and its JSON file. Reading accepts
 * an object or a four-element array and brings both to one shared check of the member types;
 * writing produces the object form only. The check covers shape alone: signatures, digests and the
 * meaning of the descriptor are left to the code that resolves the cache.
 */
#include "ai-server/capabilities/capability_cache.hpp"

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace {

using capabilities::CapabilityCache;
using capabilities::invalid_capability_knowledge;

// A null pointer stands for a missing member, which lets the object and the array form share this
// function. The descriptor is taken as any JSON value, while root and references must have the
// right type.
Result<CapabilityCache> cache_from_members(const json::Value* descriptor, const json::Value* root,
                                           const json::Value* references, const json::Value* etag) {
  if (!descriptor || !root || !references || !root->is_string() || !references->is_object())
    return std::unexpected(invalid_capability_knowledge());
  CapabilityCache cache;
  cache.descriptor = *descriptor;
  cache.root = std::string(root->get_string());
  for (const auto& entry : references->get_object()) {
    // One reference that is not text rejects the whole cache instead of being skipped, so a partly
    // read cache is never returned.
    if (!entry.value().is_string()) return std::unexpected(invalid_capability_knowledge());
    cache.references.insert_or_assign(std::string(entry.key()), std::string(entry.value().get_string()));
  }
  // Missing and null both mean that no entity tag is known; any other type that is not text is an
  // error.
  if (etag && !etag->is_null()) {
    if (!etag->is_string()) return std::unexpected(invalid_capability_knowledge());
    cache.etag = std::string(etag->get_string());
  }
  return cache;
}

}  // namespace

// Relative to the data directory, so "abc" gives "capabilities/abc.json".
std::string capability_cache_path(std::string_view offer_id) {
  return "capabilities/" + std::string(offer_id) + ".json";
}

json::Value capability_cache_to_json(const CapabilityCache& cache) {
  json::Object references;
  // The map's order is bytewise already.
  for (const auto& [digest, text] : cache.references) references[digest] = text;
  json::Object out;
  out["descriptor"] = cache.descriptor;
  out["root"] = cache.root;
  out["references"] = std::move(references);
  out["etag"] = json::text_or_null(cache.etag);
  return out;
}

std::string capability_cache_text(const CapabilityCache& cache) {
  return json::write_pretty(capability_cache_to_json(cache));
}

Result<CapabilityCache> capability_cache_from_value(const json::Value& value) {
  if (const json::Object* object = value.if_object())
    return cache_from_members(object->if_contains("descriptor"), object->if_contains("root"),
                              object->if_contains("references"), object->if_contains("etag"));
  if (const json::Array* array = value.if_array()) {
    if (array->size() != 4) return std::unexpected(invalid_capability_knowledge());
    // The position decides the meaning: descriptor, root, references, etag. The last slot must be
    // present here, though it may be null, whereas the object form may leave it out.
    return cache_from_members(&(*array)[0], &(*array)[1], &(*array)[2], &(*array)[3]);
  }
  return std::unexpected(invalid_capability_knowledge());
}

Result<void> write_capability_cache(const std::filesystem::path& data_dir, std::string_view relative,
                                    const CapabilityCache& cache) {
  // The folder comes from the relative path and is created before the write, since the first cache
  // of a new installation has no "capabilities" folder yet.
  const auto folder = (data_dir / relative).parent_path();
  if (auto made = platform::create_protected_directories(folder); !made)
    return std::unexpected(storage_io_error(made.error()));
  return write_state_bytes(data_dir, relative, capability_cache_text(cache));
}

}  // namespace tavrin::server
