// Reasoning-state tokens as clients send them back, and the strict unpadded
// base64url reader beneath them. Nothing may crash; a text the reader accepts
// must be the one canonical encoding of what it decoded; a forged token must
// never open; a state sealed here must open to itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/inference/reasoning_state.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::uint64_t now = 1'700'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = reasoning_state_key();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base64url_decode_strict(text); decoded && base64url(*decoded) != text)
    fail("a second encoding accepted", text);

  // Without the key no token can be made; whatever is sent must be refused.
  for (const std::string& token : {std::string(text), std::string(reasoning_token_prefix) + std::string(text)})
    if (open_reasoning_state(*key, token, "key:k1", "fp", now)) fail("a forged token opened", text);

  if (auto parsed = json::parse_strict_json(text, 1 << 16); parsed && parsed->is_object()) {
    json::Object state = parsed->get_object();
    state["owner"] = "key:k1";
    state["fingerprint"] = "fp";
    state["created_at"] = now;
    const json::Value sealed_state(state);
    auto token = seal_reasoning_state(*key, sealed_state);
    if (!token) fail("a small state did not seal", text);
    auto opened = open_reasoning_state(*key, *token, "key:k1", "fp", now);
    if (!opened) {
      // The strict reader refuses what it would refuse in any document (depth).
      if (json::parse_strict_json(json::write_compact(sealed_state), 1 << 20)) fail("a sealed state did not open", text);
    } else if (json::write_compact(*opened) != json::write_compact(sealed_state)) {
      fail("a state opened changed", text);
    }
  }
  return 0;
}
