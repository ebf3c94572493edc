#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/inference/reasoning_state.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;

constexpr std::uint64_t sealed_at = 1'700'000'000;

json::Value state_with(json::Value created_at = sealed_at) {
  json::Object state;
  state["id"] = "rs_job1";
  state["created_at"] = created_at;
  state["owner"] = "key:k1";
  state["fingerprint"] = "fp-1";
  state["prefix"] = "00";
  state["assistant"] = json::Object{{"role", "assistant"}, {"content", nullptr}, {"reasoning_content", "think"}};
  state["items"] = json::Array{};
  return state;
}

std::string code_of(const Result<json::Value>& opened) { return opened ? "OK" : opened.error().code; }

// The token whose encoded part decodes to `data`.
std::string token_of(std::string_view data) { return std::string(reasoning_token_prefix) + base64url(data); }

TEST(ReasoningState, SealsAndOpensTheSameObjectInItsOrder) {
  const auto key = reasoning_state_key();
  const json::Value state = state_with();
  const auto token = seal_reasoning_state(*key, state);
  ASSERT_TRUE(token) << api_error_text(token.error());
  EXPECT_TRUE(token->starts_with("tavrin-rs1."));
  const std::string plain = json::write_compact(state);
  // 11 + ceil(4 (28 + n) / 3) characters, unpadded.
  EXPECT_EQ(token->size(), 11 + (4 * (28 + plain.size()) + 2) / 3);
  EXPECT_EQ(token->find('='), std::string::npos);
  const auto opened = open_reasoning_state(*key, *token, "key:k1", "fp-1", sealed_at + 1799);
  ASSERT_TRUE(opened) << api_error_text(opened.error());
  EXPECT_EQ(json::write_compact(*opened), plain);
  // Fresh nonces: the same state never seals alike.
  std::set<std::string> tokens{*token};
  for (int i = 0; i < 8; ++i) tokens.insert(*seal_reasoning_state(*key, state));
  EXPECT_EQ(tokens.size(), 9u);
}

TEST(ReasoningState, EveryFormOfAForeignOrAlteredTokenIsOneCode) {
  const auto key = reasoning_state_key();
  const std::string token = *seal_reasoning_state(*key, state_with());
  const std::string encoded = token.substr(11);
  std::vector<std::string> refused = {
      encoded,                                   // no prefix
      "TAVRIN-RS1." + encoded,                   // prefix in upper case
      "tavrin-rs1",                              // shorter than the prefix
      token + "=",                               // padding
      token.substr(0, token.size() - 1) + "=",   // padding in place of a character
      "tavrin-rs1." + std::string(1'398'149, 'A'),  // too long, refused before decoding
      token_of(std::string(27, 'x')),            // too short to hold nonce and tag
      token_of(std::string(28, 'x')),            // an empty ciphertext that does not verify
  };
  // Each character of the encoded part changed in turn (a sample across the token).
  for (std::size_t i = 0; i < encoded.size(); i += 7) {
    std::string changed = token;
    char& c = changed[11 + i];
    c = c == 'A' ? 'B' : 'A';
    refused.push_back(changed);
  }
  for (const std::string& bad : refused)
    EXPECT_EQ(code_of(open_reasoning_state(*key, bad, "key:k1", "fp-1", sealed_at)), "INVALID_REASONING_STATE")
        << bad.substr(0, 40);
  // A key of another process, and another client key: the same code, nothing told apart.
  EXPECT_EQ(code_of(open_reasoning_state(*reasoning_state_key(), token, "key:k1", "fp-1", sealed_at)),
            "INVALID_REASONING_STATE");
  EXPECT_EQ(code_of(open_reasoning_state(*key, token, "key:k2", "fp-1", sealed_at)), "INVALID_REASONING_STATE");
  const auto incompatible = open_reasoning_state(*key, token, "key:k1", "fp-2", sealed_at);
  ASSERT_FALSE(incompatible);
  EXPECT_EQ(incompatible.error(), (ApiError{"REASONING_STATE_INCOMPATIBLE", 409}));
}

TEST(ReasoningState, AgeIsCheckedAfterOwnerAndFingerprint) {
  const auto key = reasoning_state_key();
  struct Case {
    json::Value created_at;
    std::uint64_t now;
    const char* code;
  };
  const Case cases[] = {
      {sealed_at, sealed_at, "OK"},
      {sealed_at, sealed_at + 1799, "OK"},
      {sealed_at, sealed_at + 1800, "REASONING_STATE_EXPIRED"},
      {sealed_at, sealed_at - 1, "REASONING_STATE_EXPIRED"},  // clock set back
      {json::Value(-1), sealed_at, "REASONING_STATE_EXPIRED"},
      {json::Value(1.0e9), sealed_at, "REASONING_STATE_EXPIRED"},
      {json::Value("1700000000"), sealed_at, "REASONING_STATE_EXPIRED"},
  };
  for (const Case& c : cases) {
    const std::string token = *seal_reasoning_state(*key, state_with(c.created_at));
    EXPECT_EQ(code_of(open_reasoning_state(*key, token, "key:k1", "fp-1", c.now)), c.code)
        << json::write_compact(c.created_at) << " at " << c.now;
  }
  // An expired state of another owner or model says only what comes first.
  const std::string old = *seal_reasoning_state(*key, state_with());
  EXPECT_EQ(code_of(open_reasoning_state(*key, old, "key:k9", "fp-9", sealed_at + 5000)), "INVALID_REASONING_STATE");
  EXPECT_EQ(code_of(open_reasoning_state(*key, old, "key:k1", "fp-9", sealed_at + 5000)),
            "REASONING_STATE_INCOMPATIBLE");
}

TEST(ReasoningState, AuthenticStatesThatAreNotOwnedObjectsAreRefused) {
  const auto key = reasoning_state_key();
  json::Value owner_number = state_with();
  owner_number.as_object()["owner"] = 7;
  for (const json::Value& state : {json::Value(json::Array{}), json::Value("key:k1"), owner_number})
    EXPECT_EQ(code_of(open_reasoning_state(*key, *seal_reasoning_state(*key, state), "key:k1", "fp-1", sealed_at)),
              "INVALID_REASONING_STATE")
        << json::write_compact(state);
}

TEST(ReasoningState, PlaintextBoundIsOneMebibyte) {
  const auto key = reasoning_state_key();
  // A JSON text of exactly the bound: the quotes and the filling.
  const json::Value largest(std::string(reasoning_state_plaintext_limit - 2, 'a'));
  const auto token = seal_reasoning_state(*key, largest);
  ASSERT_TRUE(token);
  // The largest token is a little shorter than the bound checked before decoding.
  EXPECT_EQ(token->size() - 11, (4 * (28 + reasoning_state_plaintext_limit) + 2) / 3);
  EXPECT_LE(token->size() - 11, reasoning_token_encoded_limit);
  const auto over = seal_reasoning_state(*key, json::Value(std::string(reasoning_state_plaintext_limit - 1, 'a')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (ApiError{"REASONING_STATE_TOO_LARGE", 400}));
  // The largest token decodes and authenticates; only its content is refused.
  EXPECT_EQ(code_of(open_reasoning_state(*key, *token, "key:k1", "fp-1", sealed_at)), "INVALID_REASONING_STATE");
}

}  // namespace
