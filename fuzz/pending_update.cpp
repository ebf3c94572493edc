// The pending-update record: a file either fails cleanly as STORAGE_CORRUPT
// or reads into a record whose written form reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ai-server/updates/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin::server;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = parse_pending_update(text);
  if (!read) {
    if (read.error().code != "STORAGE_CORRUPT" || read.error().status != 503) std::abort();
    return 0;
  }
  if (!*read) return 0;
  const std::string written = write_pending_update_json(**read);
  auto again = parse_pending_update(written);
  if (!again || !*again || **again != **read) {
    std::fprintf(stderr, "written record does not read back: %s\n", written.c_str());
    std::abort();
  }
  return 0;
}
