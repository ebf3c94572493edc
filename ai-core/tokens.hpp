#pragma once
// Random tokens, digests and keyed digests of the server.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// 32 bytes from the secure random source as unpadded URL-safe base64 (43 characters).
std::string random_token();

// SHA-256 as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that come in pieces (a file read in chunks).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The digest of all the pieces, as sha256_hex gives it; none when the
  // library failed. Once only.
  std::optional<std::string> hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HMAC-SHA256 of `bytes` under the UTF-8 bytes of `key`, as 64 lower-case
// hexadecimal characters.
std::string keyed_hmac_hex(std::string_view key, std::string_view bytes);

// Equal lengths first, then every byte compared without stopping early.
bool constant_time_equal(std::string_view a, std::string_view b);

// "call_" and 24 random lower-case hexadecimal digits: the id of a tool call
// that the engine gave none.
std::string new_tool_call_id();

// A random UUID version 4, hyphenated, lower case (36 characters).
std::string new_uuid_v4();

// The text forms of a UUID: 32 hexadecimal digits, the hyphenated 8-4-4-4-12
// form, that form in braces or after "urn:uuid:"; digits of either case.
bool is_uuid_text(std::string_view text);

// Bytes as lower-case hexadecimal.
std::string lower_hex(const unsigned char* data, std::size_t size);

// Unpadded URL-safe base64.
std::string base64url(std::string_view bytes);
// Unpadded URL-safe base64 in its one canonical form only: no padding, no
// length that leaves a lone character, unused trailing bits zero.
std::optional<std::string> base64url_decode_strict(std::string_view text);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Standard padded base64 in its one canonical form only: whole quads, padding
// only at the end, unused trailing bits zero. Nothing otherwise.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace tavrin
