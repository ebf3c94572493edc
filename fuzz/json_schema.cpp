// The schema validator over a schema and an instance, split at the first NUL
// byte: a schema either fails to compile or gives the same verdict every time,
// within bounded depth and time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/capabilities/json_schema.hpp"
#include "ai-core/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  const auto schema_value = json::parse_value(input.substr(0, split));
  const auto instance = json::parse_value(input.substr(split + 1));
  if (!schema_value || !instance) return 0;
  const auto schema = capabilities::JsonSchema::compile(*schema_value);
  if (!schema) return 0;
  if (schema->validate(*instance) != schema->validate(*instance)) std::abort();
  return 0;
}
