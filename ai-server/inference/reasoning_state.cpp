/*
 * Turns a JSON state into an encrypted text token and back, using AES-256-GCM. A token is the
 * prefix followed by the base64url of a 12-byte nonce, the encrypted JSON and a 16-byte tag.
 * Sealing and opening must share one key object, since its bytes are random and held in memory: a
 * token made under another key does not open. Opening first verifies the tag, then checks the
 * owner, the fingerprint and the age written inside the state.
 */
#include "ai-server/inference/reasoning_state.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "ai-core/tokens.hpp"

namespace tavrin::server {

// Drawn at its first use, from any thread: drawing it with the state made
// every start set up OpenSSL's random generator, which nothing else at start needs.
struct ReasoningStateKey {
  ReasoningStateKey() = default;
  ReasoningStateKey(const ReasoningStateKey&) = delete;
  ReasoningStateKey& operator=(const ReasoningStateKey&) = delete;
  // OPENSSL_cleanse is used because a plain memset before destruction may be optimized away.
  ~ReasoningStateKey() { OPENSSL_cleanse(drawn.data(), drawn.size()); }

  const unsigned char* bytes() const {
    // Threads that arrive during the draw wait for it to end. The bytes do not change afterwards,
    // so the returned pointer can be read without a lock for as long as the key object lives.
    std::call_once(once, [this] {
      if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) {
        std::fputs("RANDOM_SOURCE_FAILED\n", stderr);
        // Ends the process, so that no token is sealed under bytes that were not drawn.
        std::abort();
      }
    });
    return drawn.data();
  }

 private:
  mutable std::once_flag once;
  // Mutable because the key is shared as a const object yet filled at its first use.
  mutable std::array<unsigned char, 32> drawn{};
};

namespace {

constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
// Names this use of the key; never sent.
constexpr std::string_view associated_label = "tavrin reasoning v1";
static_assert(associated_label.size() == 19);

struct CipherContext {
  // Can be null when allocation fails; both cipher functions test it before any other call, and
  // freeing null does nothing.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherContext() = default;
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Encrypts data[nonce_size, size - tag_size) in place and writes the tag after it.
bool encrypt_in_place(const ReasoningStateKey& key, std::string& data) {
  CipherContext cipher;
  // The buffer must hold at least 28 bytes, or the unsigned subtraction wraps. With 128 bytes the
  // text is 100 long, at offsets 12 to 111, and the tag fills 112 to 127.
  const int length = static_cast<int>(data.size() - nonce_size - tag_size);
  unsigned char* nonce = bytes_of(data);
  unsigned char* text = nonce + nonce_size;
  int written = 0;
  int final_written = 0;
  // The order matters: cipher, nonce length, key and nonce, then the label with no output buffer,
  // which makes it authenticated but not encrypted, then the text. The tag can be fetched only
  // after the final call. The text's update overwrites the count the label left in written, so the
  // final call gets the right offset.
  return cipher.ctx && EVP_EncryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
         EVP_EncryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes(), nonce) == 1 &&
         EVP_EncryptUpdate(cipher.ctx, nullptr, &written, bytes_of(associated_label),
                           static_cast<int>(associated_label.size())) == 1 &&
         EVP_EncryptUpdate(cipher.ctx, text, &written, text, length) == 1 &&
         EVP_EncryptFinal_ex(cipher.ctx, text + written, &final_written) == 1 &&
         EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_GET_TAG, tag_size, text + length) == 1;
}

// Decrypts data[nonce_size, size - tag_size) in place; false when the tag does not verify.
bool decrypt_in_place(const ReasoningStateKey& key, std::string& data) {
  CipherContext cipher;
  const int length = static_cast<int>(data.size() - nonce_size - tag_size);
  unsigned char* nonce = bytes_of(data);
  unsigned char* text = nonce + nonce_size;
  int written = 0;
  int final_written = 0;
  // The tag is compared only in the final call, when the decrypted text already stands in the
  // buffer. After a false result that text is unverified and must not be used.
  return cipher.ctx && EVP_DecryptInit_ex(cipher.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) == 1 &&
         EVP_DecryptInit_ex(cipher.ctx, nullptr, nullptr, key.bytes(), nonce) == 1 &&
         EVP_DecryptUpdate(cipher.ctx, nullptr, &written, bytes_of(associated_label),
                           static_cast<int>(associated_label.size())) == 1 &&
         EVP_DecryptUpdate(cipher.ctx, text, &written, text, length) == 1 &&
         EVP_CIPHER_CTX_ctrl(cipher.ctx, EVP_CTRL_GCM_SET_TAG, tag_size, text + length) == 1 &&
         EVP_DecryptFinal_ex(cipher.ctx, text + written, &final_written) == 1;
}

// A non-negative number may be held as either integer kind, so both are accepted.
bool is_unsigned_integer(const json::Value& value) {
  return value.is_uint64() || (value.is_int64() && value.get_int64() >= 0);
}

// Call only after is_unsigned_integer has passed: a negative value would turn into a huge one.
std::uint64_t unsigned_value(const json::Value& value) {
  return value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64());
}

}  // namespace

std::shared_ptr<const ReasoningStateKey> reasoning_state_key() { return std::make_shared<ReasoningStateKey>(); }

ApiError invalid_reasoning_state_error() { return api_error_bad_request("INVALID_REASONING_STATE"); }

Result<std::string> seal_reasoning_state(const ReasoningStateKey& key, const json::Value& state) {
  // Reserves the nonce's room at the front, so the JSON is appended straight to where it will be
  // encrypted.
  std::string data(nonce_size, '\0');
  try {
    json::append_compact(data, state);
  } catch (const std::exception&) {
    return std::unexpected(storage_unavailable_error());
  }
  // The limit covers the JSON alone, without the nonce; a state of exactly the limit still passes.
  if (data.size() - nonce_size > reasoning_state_plaintext_limit)
    return std::unexpected(api_error_bad_request("REASONING_STATE_TOO_LARGE"));
  data.resize(data.size() + tag_size);
  // The nonce must be drawn before the encryption reads it, and anew for each token: repeating one
  // under the same key breaks GCM's secrecy and its tag.
  if (RAND_bytes(bytes_of(data), static_cast<int>(nonce_size)) != 1 || !encrypt_in_place(key, data)) {
    // A failure can leave the state's plain text in the buffer.
    OPENSSL_cleanse(data.data(), data.size());
    return std::unexpected(storage_unavailable_error());
  }
  std::string token(reasoning_token_prefix);
  token += base64url(data);
  return token;
}

Result<json::Value> open_reasoning_state(const ReasoningStateKey& key, std::string_view token, std::string_view owner,
                                         std::string_view fingerprint, std::uint64_t now) {
  if (!token.starts_with(reasoning_token_prefix)) return std::unexpected(invalid_reasoning_state_error());
  const std::string_view encoded = token.substr(reasoning_token_prefix.size());
  // Checked before decoding, so an overlong token costs no decoding work.
  if (encoded.size() > reasoning_token_encoded_limit) return std::unexpected(invalid_reasoning_state_error());
  std::optional<std::string> data = base64url_decode_strict(encoded);
  if (!data) return std::unexpected(invalid_reasoning_state_error());
  // Keeps the length computed in decrypt_in_place from wrapping; 28 bytes is the least that holds
  // a nonce and a tag.
  if (data->size() < nonce_size + tag_size) return std::unexpected(invalid_reasoning_state_error());
  if (!decrypt_in_place(key, *data)) {
    // Whatever the failed check left in the buffer is not released readable.
    OPENSSL_cleanse(data->data(), data->size());
    return std::unexpected(invalid_reasoning_state_error());
  }
  const std::string_view plaintext =
      std::string_view(*data).substr(nonce_size, data->size() - nonce_size - tag_size);
  Result<json::Value> parsed = json::parse_strict_json(plaintext, plaintext.size());
  // Wiped on both outcomes of the parse. The plaintext view points into this buffer and must not
  // be read from here on.
  OPENSSL_cleanse(data->data(), data->size());
  if (!parsed) return std::unexpected(invalid_reasoning_state_error(parsed.error()));
  const json::Object* state = parsed->if_object();
  const json::Value* state_owner = state ? state->if_contains("owner") : nullptr;
  // Another owner's token gets the same error as a forged one, so the answer does not reveal that
  // it is genuine. State is not null past this check, since the owner was found in it.
  if (!state_owner || !state_owner->is_string() || std::string_view(state_owner->get_string()) != owner)
    return std::unexpected(invalid_reasoning_state_error());
  const json::Value* state_fingerprint = state->if_contains("fingerprint");
  if (!state_fingerprint || !state_fingerprint->is_string() ||
      std::string_view(state_fingerprint->get_string()) != fingerprint)
    return std::unexpected(api_error_conflict("REASONING_STATE_INCOMPATIBLE"));
  const json::Value* created_at = state->if_contains("created_at");
  // A creation time after now is refused before the subtraction, which would wrap below zero. The
  // age must stay under the lifetime: a token exactly that old has expired.
  if (!created_at || !is_unsigned_integer(*created_at) || unsigned_value(*created_at) > now ||
      now - unsigned_value(*created_at) >= reasoning_state_lifetime)
    return std::unexpected(api_error_bad_request("REASONING_STATE_EXPIRED"));
  return std::move(*parsed);
}

}  // namespace tavrin::server
