// The text of /proc/<pid>/io.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-platform/process_activity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The figure comes from a line of its own name.
  if (tavrin::platform::parse_process_io(text) && text.find("read_bytes:") == std::string_view::npos) std::abort();
  return 0;
}
