// The engine's device listing: standard output and standard error, split at
// the first zero byte. Every name found must be a device name as the listing
// line rule reads it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-core/engine/device_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view out = input.substr(0, split);
  const std::string_view err = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);
  for (const auto& name : tavrin::parse_device_listing(out, err)) {
    if (name.size() < 4 || name.size() > 64 || tavrin::parse_device_line(name) != name) {
      std::fprintf(stderr, "not a device name: %s\n", name.c_str());
      std::abort();
    }
  }
  return 0;
}
