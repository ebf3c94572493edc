#pragma once
// Reasoning carried from one Responses turn to the next without the server
// keeping it: the state travels sealed (AES-256-GCM) in a token under a key
// that lives only in this process's memory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

// 32 key bytes, held in memory only and wiped when the last handle goes.
struct ReasoningStateKey;

inline constexpr std::string_view reasoning_token_prefix = "tavrin-rs1.";
inline constexpr std::size_t reasoning_state_plaintext_limit = 1'048'576;
// The encoded part of a token sealed from the largest plaintext.
inline constexpr std::size_t reasoning_token_encoded_limit = 1'398'148;
// A state is refused from this age on, in seconds.
inline constexpr std::uint64_t reasoning_state_lifetime = 1800;

// A new key from the secure random source, drawn at its first use; the
// process stops if that fails.
std::shared_ptr<const ReasoningStateKey> reasoning_state_key();

// The state as compact JSON, sealed under a fresh nonce: "tavrin-rs1." and
// unpadded base64url of nonce, ciphertext and tag.
Result<std::string> seal_reasoning_state(const ReasoningStateKey& key, const json::Value& state);

// The state sealed in `token`, when it was sealed under `key` for `owner`,
// for the model of `fingerprint`, and less than 1800 s before `now`.
Result<json::Value> open_reasoning_state(const ReasoningStateKey& key, std::string_view token, std::string_view owner,
                                         std::string_view fingerprint, std::uint64_t now);

// INVALID_REASONING_STATE (400); what failed below is never told.
template <class Cause>
ApiError invalid_reasoning_state_error(Cause&&) {
  return api_error_bad_request("INVALID_REASONING_STATE");
}
ApiError invalid_reasoning_state_error();

}  // namespace tavrin::server
