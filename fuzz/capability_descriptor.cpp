// A capability descriptor answer: its body against a fixed subject, and the
// entity tag kept from its header. The tag kept is the header unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/json/json.hpp"
#include "ai-server/capabilities/capability_descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const json::Value subject =
      json::Object{{"model", "basic"}, {"version", 3}, {"platform", "linux"}, {"architecture", "x86_64"}};
  const auto descriptor = server::read_capability_descriptor(input, subject);
  // A subject that matched is inside an object.
  if (descriptor && !descriptor->is_object()) std::abort();
  const auto tag = server::accepted_entity_tag(input);
  if (tag && *tag != input) std::abort();
  return 0;
}
