// A line of /proc/<pid>/stat, whose name field the process chooses itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-platform/process_activity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto stat = tavrin::platform::parse_process_stat(text);
  if (!stat) return 0;
  // The state is one byte of the text, after the name's last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || text.find(stat->state, close) == std::string_view::npos) std::abort();
  if (stat->parent < 0 || stat->group < 0) std::abort();
  return 0;
}
