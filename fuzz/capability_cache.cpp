// The capability cache file as start-up reads it: any accepted record
// writes back to bytes that read as the same record, written the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/json/json.hpp"
#include "ai-server/capabilities/capability_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto value = json::parse_strict_json(input, server::capability_cache_file_limit);
  if (!value) return 0;
  const auto cache = server::capability_cache_from_value(*value);
  if (!cache) return 0;
  const std::string text = server::capability_cache_text(*cache);
  const auto again = json::parse_strict_json(text, text.size());
  if (!again) std::abort();
  const auto back = server::capability_cache_from_value(*again);
  if (!back || server::capability_cache_text(*back) != text) std::abort();
  return 0;
}
