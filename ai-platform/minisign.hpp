#pragma once
// Minisign signatures over Ed25519: key files, signature files, and
// verification of whole buffers and of streams. Only the prehashed variant
// (the Ed25519 signature of the data's BLAKE2b-512 digest) is accepted; a
// legacy signature over the raw data is refused. Every verification also
// checks the key id and the global signature over the signature and its
// trusted comment.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The two-line public key file: an untrusted comment line, then the base64
// of "Ed", the key id and the key. A final line feed is allowed.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view key_file);

// The four-line signature file: untrusted comment, the base64 signature line
// ("Ed" legacy or "ED" prehashed, key id, signature), "trusted comment: ..."
// and the base64 global signature. A final line feed is allowed.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view signature_file);

// The whole data at once; a legacy signature is refused.
bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);

// The data in chunks, prehashed signatures only.
class MinisignStream {
 public:
  // None when the signature is legacy or names another key id.
  static std::optional<MinisignStream> start(const MinisignPublicKey& key, const MinisignSignature& signature);
  void update(std::string_view chunk);
  // Whether the signature and the global signature hold over what was fed.
  bool finish();

  MinisignStream(MinisignStream&&) noexcept;
  MinisignStream& operator=(MinisignStream&&) noexcept;
  ~MinisignStream();

 private:
  struct State;
  explicit MinisignStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavrin::platform
