// Version texts: any text parses or fails cleanly, and the order is
// consistent: a version equals itself, and two versions compare in opposite
// ways from either side.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ai-updater/contract/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)validate_channel(text);
  const std::size_t split = text.find('\0');
  const auto a = parse_version(text.substr(0, split));
  if (!a) return 0;
  if (compare_versions(*a, *a) != 0) std::abort();
  if (split == std::string_view::npos) return 0;
  const auto b = parse_version(text.substr(split + 1));
  if (!b) return 0;
  const int ab = compare_versions(*a, *b);
  const int ba = compare_versions(*b, *a);
  if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  return 0;
}
