// The minisign key and signature files and the release texts that carry
// them in base64: any input parses or fails cleanly, and a parsed signature
// verifies (or not) against a fixed key without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ai-platform/minisign.hpp"
#include "ai-updater/contract/release_rules.hpp"

namespace {

using namespace tavrin;

platform::MinisignPublicKey fixed_key() {
  platform::MinisignPublicKey key;
  key.key_id.fill(0x11);
  key.key.fill(0x22);
  return key;
}

void verify_everywhere(const platform::MinisignSignature& signature, std::string_view data) {
  platform::MinisignPublicKey key = fixed_key();
  key.key_id = signature.key_id;
  (void)platform::verify_minisign(key, signature, data);
  if (auto stream = platform::MinisignStream::start(key, signature)) {
    stream->update(data.substr(0, data.size() / 2));
    stream->update(data.substr(data.size() / 2));
    (void)stream->finish();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)platform::parse_minisign_public_key(text);
  (void)updater::parse_trusted_key(text);
  if (auto signature = platform::parse_minisign_signature(text)) verify_everywhere(*signature, text);
  if (auto signature = updater::parse_signature_text(text)) verify_everywhere(*signature, text);
  (void)updater::verify_release_manifest(updater::SignedRelease{std::string(text), std::string(text)}, fixed_key(),
                                         updater::linux_target);
  return 0;
}
