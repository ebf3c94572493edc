// An engine's answer outside 2xx, as the server keeps what it said for the
// administrator: whatever the bytes, the text is UTF-8, within its bound,
// free of control characters and trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-core/engine/engine_refusal.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/unicode.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrin;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string kept = engine_refusal_message(body);
  if (kept.size() > engine_refusal_limit) fail("a message past its bound", kept);
  if (!json::is_valid_utf8(kept)) fail("a message that is not UTF-8", kept);
  for (const char c : kept)
    if ((c >= 0 && c < 0x20) || c == 0x7f) fail("a control character kept", kept);
  if (trim_unicode_whitespace(kept) != kept) fail("an untrimmed message", kept);
  return 0;
}
