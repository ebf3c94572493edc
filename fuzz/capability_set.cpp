// A capability set as the catalog serves it, with the model's manifest and one
// engine manifest, separated by NUL bytes: every input ends in a verdict, and
// the same input twice in the same one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t first = input.find('\0');
  if (first == std::string_view::npos) return 0;
  const std::size_t second = input.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  const auto set = json::parse_value(input.substr(0, first));
  const auto model = json::parse_value(input.substr(first + 1, second - first - 1));
  const auto engine = json::parse_value(input.substr(second + 1));
  if (!set || !model || !engine) return 0;
  capabilities::EngineManifests manifests;
  manifests.emplace(std::string(64, 'd'), *engine);
  const bool accepted = capabilities::validate_capability_set(*set, *model, manifests).has_value();
  if (accepted != capabilities::validate_capability_set(*set, *model, manifests).has_value()) std::abort();
  return 0;
}
