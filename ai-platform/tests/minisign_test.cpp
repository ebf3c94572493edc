/*
 * Signs data with freshly made minisign keys and checks which signatures the platform's parser and
 * verifiers accept. Signature and key files come from the fixture's two key pairs as text, are
 * parsed, and then go to the one-call `verify_minisign` or to the incremental `MinisignStream`.
 * Refusals are built by changing one part of a valid file at a time, with `lines` to take it apart
 * and `join` to put it together again.
 */
#include <gtest/gtest.h>

#include "ai-core/tokens.hpp"
#include "ai-platform/minisign.hpp"
#include "test-support/minisign_fixture.hpp"

namespace tavrin::platform {
namespace {

// Splits a signature file into its four lines (without line feeds).
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Without a further line feed `end` is `npos`, and `substr` cuts the huge count down to the
    // rest of the text. A final line feed adds no empty entry: `a\nb\n` and `a\nb` both give two
    // lines.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p + "\n";
  return out;
}

// Both key pairs are made once and shared by the tests. `key()` and `signature_of()` dereference
// the parse result unchecked, so they take only text that parses; malformed files go to the
// parsers directly.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new test_support::MinisignKeys();
    other_ = new test_support::MinisignKeys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }
  static MinisignPublicKey key() { return *parse_minisign_public_key(keys_->public_key_file()); }
  static MinisignSignature signature_of(const std::string& file) { return *parse_minisign_signature(file); }

  static test_support::MinisignKeys* keys_;
  static test_support::MinisignKeys* other_;
};

test_support::MinisignKeys* MinisignTest::keys_ = nullptr;
test_support::MinisignKeys* MinisignTest::other_ = nullptr;

}  // namespace

TEST_F(MinisignTest, PrehashedSignatureVerifiesWholeAndStreamed) {
  // The text is 200,023 bytes long, so the stream below takes three full blocks of 65,536 and a
  // last one of 3,415.
  const std::string data = "release manifest bytes\n" + std::string(200000, 'x');
  const auto file = keys_->sign(data);
  const auto sig = parse_minisign_signature(file);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "timestamp:1760000000");
  EXPECT_TRUE(verify_minisign(key(), *sig, data));
  EXPECT_FALSE(verify_minisign(key(), *sig, data + "y"));
  EXPECT_FALSE(verify_minisign(key(), *sig, data.substr(1)));

  auto stream = MinisignStream::start(key(), *sig);
  ASSERT_TRUE(stream);
  for (std::size_t at = 0; at < data.size(); at += 65536) stream->update(std::string_view(data).substr(at, 65536));
  EXPECT_TRUE(stream->finish());

  // Empty data is signed and verified too, with `finish` called and no `update` before it.
  auto empty = MinisignStream::start(key(), signature_of(keys_->sign("")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->finish());
}

TEST_F(MinisignTest, RefusedSignatures) {
  const std::string data = "payload";
  // The second argument asks for the legacy form, which signs the data itself and not its hash. It
  // still parses, but both ways of verifying refuse it.
  const auto legacy = signature_of(keys_->sign(data, true));
  EXPECT_FALSE(legacy.prehashed);
  EXPECT_FALSE(verify_minisign(key(), legacy, data));
  EXPECT_FALSE(MinisignStream::start(key(), legacy));

  // Another key: its key id differs, and so does the key itself.
  const auto foreign = signature_of(other_->sign(data));
  EXPECT_FALSE(verify_minisign(key(), foreign, data));
  EXPECT_FALSE(MinisignStream::start(key(), foreign));
  auto foreign_key = *parse_minisign_public_key(other_->public_key_file());
  // With the key id made equal, a comparison of ids can no longer refuse the signature, so the
  // result rests on the key itself.
  foreign_key.key_id = key().key_id;
  EXPECT_FALSE(verify_minisign(foreign_key, signature_of(keys_->sign(data)), data));

  // The trusted comment is covered by the global signature.
  auto parts = lines(keys_->sign(data));
  ASSERT_EQ(parts.size(), 4u);
  parts[2] = "trusted comment: timestamp:1760000001";
  EXPECT_FALSE(verify_minisign(key(), signature_of(join(parts)), data));

  // A signature whose global signature comes from another signature file.
  auto mixed = lines(keys_->sign(data, false, "one"));
  // Both files share the key and the comment `one`, so each part is valid alone. Only the tie
  // between the global signature and the first signature is broken.
  mixed[3] = lines(keys_->sign("other data", false, "one"))[3];
  EXPECT_FALSE(verify_minisign(key(), signature_of(join(mixed)), data));
}

TEST_F(MinisignTest, FileForms) {
  const auto file = keys_->sign("x");
  auto parts = lines(file);
  EXPECT_TRUE(parse_minisign_signature(join(parts)));
  EXPECT_TRUE(parse_minisign_signature(join(parts).substr(0, join(parts).size() - 1)));  // no final line feed
  // In order: empty text, a missing fourth line, a fifth line, a wrong prefix on the first and on
  // the third line, a shortened signature, surplus padding, and an unknown algorithm. The last one
  // decodes to the right 74 bytes, so its length cannot be what refuses it.
  const std::vector<std::string> broken{
      "",
      parts[0] + "\n" + parts[1] + "\n" + parts[2] + "\n",
      join(parts) + "extra\n",
      "comment: x\n" + parts[1] + "\n" + parts[2] + "\n" + parts[3] + "\n",
      parts[0] + "\n" + parts[1] + "\n" + "comment: x\n" + parts[3] + "\n",
      parts[0] + "\n" + parts[1].substr(0, parts[1].size() - 4) + "\n" + parts[2] + "\n" + parts[3] + "\n",
      parts[0] + "\n" + parts[1] + "=\n" + parts[2] + "\n" + parts[3] + "\n",
      parts[0] + "\n" + base64_encode("XX" + std::string(72, 'a')) + "\n" + parts[2] + "\n" + parts[3] + "\n",
  };
  for (const auto& text : broken) EXPECT_FALSE(parse_minisign_signature(text)) << text;

  const auto pub = keys_->public_key_file();
  EXPECT_TRUE(parse_minisign_public_key(pub));
  const auto key_lines = lines(pub);
  ASSERT_EQ(key_lines.size(), 2u);
  EXPECT_FALSE(parse_minisign_public_key(key_lines[1]));
  // The 42 bytes are the right length for a public key, but the tag is `ED`, which marks prehashed
  // signatures, where a key carries `Ed`.
  EXPECT_FALSE(parse_minisign_public_key(key_lines[0] + "\n" + base64_encode("ED" + std::string(40, 'k')) + "\n"));
  EXPECT_FALSE(parse_minisign_public_key(pub + key_lines[1] + "\n"));
}

}  // namespace tavrin::platform
