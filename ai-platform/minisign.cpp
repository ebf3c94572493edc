/*
 * Parses minisign key and signature files and checks signatures with OpenSSL. Data runs through a
 * BLAKE2b-512 digest in MinisignStream, and finish checks the signature over that digest, then the
 * global signature. verify_minisign is the same path with a single chunk, so both follow the same
 * refusal rules. Parsing proves nothing about authenticity: that comes only from a true result of
 * finish or verify_minisign.
 */
#include "ai-platform/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "ai-core/tokens.hpp"

namespace tavrin::platform {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Lines split at line feeds (a carriage return before one is dropped); one
// final line feed ends the last line rather than opening another.
std::vector<std::string_view> lines_of(std::string_view text) {
  // Empty text still gives one empty line. Only one final line feed is forgiven: an extra blank
  // line raises the count, and the parsers, which demand an exact number of lines, then refuse the
  // file.
  std::vector<std::string_view> lines;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  while (true) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// Copies N bytes without looking at the size of `bytes`; the callers check the decoded length
// first.
template <std::size_t N>
void copy_bytes(std::array<unsigned char, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

bool ed25519_verify(const std::array<unsigned char, 32>& key, const unsigned char* signature,
                    const unsigned char* message, std::size_t size) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes internally, so OpenSSL requires the digest argument to be null here.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Compared with 1 because OpenSSL may report an error with a negative value, which would
  // otherwise read as true.
  return EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1;
}

// The signature over the digest, then the global signature over the
// signature and the trusted comment.
bool verify_digest(const MinisignPublicKey& key, const MinisignSignature& signature, const unsigned char* digest,
                   std::size_t digest_size) {
  if (!ed25519_verify(key.key, signature.signature.data(), digest, digest_size)) return false;
  // The signed message is the 64 raw signature bytes followed by the comment text: a 10-byte
  // comment makes 74 bytes. Binding the two stops a comment from being moved to another signature.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  return ed25519_verify(key.key, signature.global_signature.data(),
                        reinterpret_cast<const unsigned char*>(global.data()), global.size());
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Gives a null context when allocation or initialisation fails; the caller must test it.
DigestContext blake2b512() {
  DigestContext ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) ctx.reset();
  return ctx;
}

}  // namespace

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view key_file) {
  const auto lines = lines_of(key_file);
  if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) return std::nullopt;
  const auto bytes = base64_decode_strict(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") return std::nullopt;
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view signature_file) {
  const auto lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
    return std::nullopt;
  const auto line = base64_decode_strict(lines[1]);
  const auto global = base64_decode_strict(lines[3]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the global signature is bare,
  // with no header.
  if (!line || line->size() != 74 || !global || global->size() != 64) return std::nullopt;
  const std::string_view algorithm = std::string_view(*line).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return std::nullopt;
  MinisignSignature signature;
  // A legacy signature parses successfully and is only marked here; MinisignStream::start is what
  // refuses it.
  signature.prehashed = algorithm == "ED";
  copy_bytes(signature.key_id, std::string_view(*line).substr(2, 8));
  copy_bytes(signature.signature, std::string_view(*line).substr(10, 64));
  // The prefix is not part of the signed text, nor is a carriage return at the line's end, which
  // lines_of has dropped.
  signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  copy_bytes(signature.global_signature, *global);
  return signature;
}

bool verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
  auto stream = MinisignStream::start(key, signature);
  if (!stream) return false;
  stream->update(data);
  return stream->finish();
}

// Key and signature are copies, so the caller's may go away while data is fed. `failed` is set by
// an OpenSSL failure and also once finish has run.
struct MinisignStream::State {
  MinisignPublicKey key;
  MinisignSignature signature;
  DigestContext digest{nullptr, EVP_MD_CTX_free};
  bool failed = false;
};

MinisignStream::MinisignStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
MinisignStream::MinisignStream(MinisignStream&&) noexcept = default;
MinisignStream& MinisignStream::operator=(MinisignStream&&) noexcept = default;
// Defaulted here, where State is complete; the header only declares it, and unique_ptr needs the
// full type to delete it.
MinisignStream::~MinisignStream() = default;

std::optional<MinisignStream> MinisignStream::start(const MinisignPublicKey& key,
                                                    const MinisignSignature& signature) {
  if (!signature.prehashed || signature.key_id != key.key_id) return std::nullopt;
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = signature;
  state->digest = blake2b512();
  // A digest that could not be set up does not make start return none: the stream exists, ignores
  // its data and finishes false.
  state->failed = !state->digest;
  return MinisignStream(std::move(state));
}

void MinisignStream::update(std::string_view chunk) {
  if (state_->failed) return;
  // The failure sticks, since a digest that missed one chunk no longer describes the data.
  if (EVP_DigestUpdate(state_->digest.get(), chunk.data(), chunk.size()) != 1) state_->failed = true;
}

bool MinisignStream::finish() {
  if (state_->failed) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Set before the digest is finalised, so a second finish returns false and a later update does
  // nothing, neither touching the spent context.
  state_->failed = true;  // a stream finishes once
  // BLAKE2b-512 gives 512 bits, or 64 bytes.
  if (EVP_DigestFinal_ex(state_->digest.get(), digest, &size) != 1 || size != 64) return false;
  return verify_digest(state_->key, state_->signature, digest, size);
}

}  // namespace tavrin::platform
