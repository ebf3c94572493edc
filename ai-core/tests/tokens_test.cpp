/*
 * Checks the token, encoding, digest and identifier helpers against fixed vectors and, where the
 * output is random, against its form. The base64 tests pair encoders with strict decoders, which
 * accept just the spelling their encoder produces.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ai-core/tokens.hpp"

namespace {

using namespace tavrin;

// Holds for an empty text too, so callers check the length separately.
bool is_lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Tokens, RandomTokenIsUnpaddedUrlSafeBase64OfThirtyTwoBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string token = random_token();
    // Stops the test on a wrong length, so that back() below is not called on an empty token.
    ASSERT_EQ(token.size(), 43u) << token;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    // 256 bits in 43 characters: the last one carries 4 bits and 2 zero bits.
    EXPECT_NE(std::string_view("AEIMQUYcgkosw048").find(token.back()), std::string_view::npos) << token;
    seen.insert(token);
  }
  // A repeated token would leave the set smaller than the number of draws.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Tokens, Base64UrlVectors) {
  struct Case {
    std::string in, out;
  };
  // Bytes FB FF split into the six-bit values 62, 63 and 60, which gives "-_8": the first two are
  // where this alphabet differs from the standard one. The explicit length keeps the zero bytes in
  // the string.
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg"}, Case{"fo", "Zm8"}, Case{"foo", "Zm9v"},
                        Case{"foobar", "Zm9vYmFy"}, Case{"\xfb\xff", "-_8"}, Case{std::string("\0\0\0", 3), "AAAA"}})
    EXPECT_EQ(base64url(c.in), c.out) << c.in;
}

TEST(Tokens, Base64UrlStrictDecodingRoundTripsAndRefusesOtherForms) {
  // The lengths cover the three possible endings: 3 bytes fill a group of four characters, while 1
  // and 2 bytes leave two and three characters.
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                  std::string("\xfb\xff\xfe\x00", 4), std::string(29, '\x7f')})
    EXPECT_EQ(base64url_decode_strict(base64url(bytes)), bytes) << base64url(bytes);
  // Padding, the standard alphabet, a lone character, non-zero unused bits, white space.
  for (const char* text : {"Zg==", "Zm8=", "Zg=", "+_8", "-/8", "Z", "Zm9vY", "Zh", "Zm9", "Zm 9v", "Zm9v\n", "\xC3\xA9" "AA"})
    EXPECT_FALSE(base64url_decode_strict(text)) << text;
}

TEST(Tokens, Base64StandardVectors) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                        Case{"foobar", "Zm9vYmFy"}, Case{"\xfb\xff", "+/8="}, Case{std::string("\0\0\0", 3), "AAAA"}}) {
    EXPECT_EQ(base64_encode(c.in), c.out) << c.in;
    EXPECT_EQ(base64_decode_strict(c.out), c.in) << c.out;
  }
}

TEST(Tokens, Base64StrictDecodingRefusesEveryOtherForm) {
  // Padding is required here and must end the text at a multiple of four characters, so "Zg",
  // "Zg==Zg==" and "Zm=v" are refused, as is the URL alphabet in "-_8=".
  for (const char* text : {"Zg", "Zg=", "Zm8", "Zg===", "Z===", "====", "Zh==", "Zm9=", "Zg==Zg==", "Zm9v=",
                           "Zm 9v", "Zm9v\n", "-_8=", "Zm=v", "Zm9vYmFy====", "\xC3\xA9" "AA"})
    EXPECT_FALSE(base64_decode_strict(text)) << text;
}

TEST(Tokens, Sha256Vectors) {
  // A default string_view has a null data pointer, while "" points at its terminator; both must
  // hash as no bytes.
  EXPECT_EQ(sha256_hex(std::string_view{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  // Differs only if the bytes after the NUL are hashed as well.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(Tokens, KeyedHmacVectors) {
  // RFC 4231 cases 2 and 6; the second key is longer than the block.
  EXPECT_EQ(keyed_hmac_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The block of SHA-256 is 64 bytes, so HMAC first hashes this 131-byte key down to 32 bytes.
  EXPECT_EQ(keyed_hmac_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Key and message both have null data pointers here and must give the same code as the empty
  // literals below.
  EXPECT_EQ(keyed_hmac_hex(std::string_view{}, std::string_view{}),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(keyed_hmac_hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  const std::string secret = random_token();
  const std::string mac = keyed_hmac_hex(secret, "{}");
  EXPECT_EQ(mac.size(), 64u);
  EXPECT_TRUE(is_lower_hex(mac));
  EXPECT_NE(mac, keyed_hmac_hex(secret + "x", "{}"));
}

TEST(Tokens, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Unequal lengths are tried in both orders with one text a prefix of the other, and the last
  // case differs only after a NUL.
  for (const auto& c : {Case{"", "", true}, Case{"abc", "abc", true}, Case{"abc", "abd", false},
                        Case{"abc", "ab", false}, Case{"ab", "abc", false}, Case{"", "a", false},
                        Case{std::string("a\0c", 3), std::string("a\0d", 3), false}})
    EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Tokens, UuidVersionFourForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid_v4();
    // Guards the fixed positions indexed below.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
    std::string digits = id;
    std::erase(digits, '-');
    // 32 digits left of 36 characters means there are no dashes besides the four checked above.
    EXPECT_EQ(digits.size(), 32u);
    EXPECT_TRUE(is_lower_hex(digits)) << id;
    EXPECT_EQ(id[14], '4') << id;
    // The variant bits at the top of this digit are 10, leaving 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
