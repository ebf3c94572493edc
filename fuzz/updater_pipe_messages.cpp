// Both ends of the updater pipe: a request or reply body either fails
// cleanly or reads into a message that writes out and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ai-updater/contract/pipe_messages.hpp"

namespace {

using namespace tavrin::updater;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = parse_ipc_request(text)) {
    if (const auto written = write_updater_request(*request)) {
      auto again = parse_ipc_request(*written);
      if (!again) fail("written request does not read back", *written);
      if (write_updater_request(*again) != written) fail("request changed on reading back", *written);
    }
  }
  if (auto reply = parse_updater_reply(text)) {
    if (const auto written = write_updater_reply(*reply)) {
      auto again = parse_updater_reply(*written);
      if (!again) fail("written reply does not read back", *written);
      if (write_updater_reply(*again) != written) fail("reply changed on reading back", *written);
    }
  }
  return 0;
}
