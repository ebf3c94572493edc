#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ai-core/unicode.hpp"

namespace {

TEST(UnicodeLower, Table) {
  const struct {
    std::string text;
    std::optional<std::string> lowered;
  } cases[] = {
      {"", ""},
      {"Model-7_B.GGUF /x", "model-7_b.gguf /x"},
      {"\xC3\x89" "COLE \xC3\x80 \xC3\x91" "and\xC3\xBA", "\xC3\xA9" "cole \xC3\xA0 \xC3\xB1" "and\xC3\xBA"},  // ÉCOLE À Ñandú
      {"\xCE\x91\xCE\x92\xCE\xA3\xCE\xA9", "\xCE\xB1\xCE\xB2\xCF\x83\xCF\x89"},                            // ΑΒΣΩ
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // ПРИВЕТ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // a four-byte letter (Deseret)
      {"\xE2\x84\xAA", "k"},                     // KELVIN SIGN lowers to an ASCII letter
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // no case: unchanged
      {"\xC3", std::nullopt},                    // cut short
      {"a\xFF" "b", std::nullopt},
      {"\xC0\x80", std::nullopt},                // overlong
      {"\xED\xA0\x80", std::nullopt},            // surrogate
      {"\xF4\x90\x80\x80", std::nullopt},        // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(tavrin::unicode_lower(c.text), c.lowered) << c.text;
}

// One U+FFFD per maximal ill-formed subpart, as decoders of the Unicode
// standard's recommended practice do.
TEST(Utf8Lossy, Table) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                // cut short at the end
      {"\xE2\x82" "x", r + "x"},                   // two bytes of three: one replacement
      {"\xF0\x9F\x98", r},                        // three bytes of four
      {"\xC0\x80", r + r},                         // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},                 // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},         // beyond U+10FFFF
      {"\x80\x80", r + r},                         // lone continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(tavrin::utf8_lossy(c.bytes), c.text) << c.bytes;
}

// White space by the Unicode property, not only ASCII; an ill-formed byte
// ends the trimming rather than being skipped.
TEST(UnicodeTrim, Table) {
  const struct {
    std::string text;
    std::string leading;
    std::string both;
  } cases[] = {
      {"", "", ""},
      {" \t\n a b \r", "a b \r", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8", "x\xE2\x80\xA8", "x"},  // NBSP, ideographic space, line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // zero width space is not white space
      {" \xFF x", "\xFF x", "\xFF x"},
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavrin::trim_leading_unicode_whitespace(c.text), c.leading) << c.text;
    EXPECT_EQ(tavrin::trim_unicode_whitespace(c.text), c.both) << c.text;
  }
}

}  // namespace
