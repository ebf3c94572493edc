/*
 * Pins down the observable behaviour of the JSON readers and writers by feeding them short literal
 * texts. A parameterized table drives the strict reader through accept-or-refuse cases, while the
 * remaining tests look at the parsed tree, the fault category or the exact bytes written. Several
 * tests parse a text and then write the tree back, so they depend on reader and writer together.
 * Tests share no state, only a helper that builds deeply nested arrays.
 */
#include <gtest/gtest.h>

#include <string>

#include "ai-core/json/json.hpp"

using namespace tavrin;
using namespace tavrin::json;

namespace {

// The parentheses select the count-and-character constructor of std::string: nested(2, "1") gives
// [[1]].
std::string nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// One row of the table; `name` becomes the suffix of the generated test's name, so it must be
// unique and hold only letters, digits and underscores.
struct StrictCase {
  std::string name;
  std::string text;
  bool accepted;
};

class StrictReader : public ::testing::TestWithParam<StrictCase> {};

TEST_P(StrictReader, AcceptsOrRefuses) {
  const auto& c = GetParam();
  // The limit of 1 MiB is far above every case, so a refusal here comes from the content and not
  // from the size.
  auto result = parse_strict_json(c.text, 1 << 20);
  EXPECT_EQ(result.has_value(), c.accepted) << c.text;
  if (!result) {
    // The same code and status are expected for every refused row, whatever the cause.
    EXPECT_EQ(result.error(), (ApiError{"INVALID_CAPABILITY_JSON", 400}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictReader,
    ::testing::Values(
        StrictCase{"empty", "", false}, StrictCase{"whitespace_only", " \n\t\r", false},
        StrictCase{"bom", "\xEF\xBB\xBF{}", false}, StrictCase{"trailing_whitespace", "{} \n", true},
        StrictCase{"second_document", "{}{}", false}, StrictCase{"trailing_byte", "1 x", false},
        StrictCase{"duplicate_key", R"({"a":1,"a":2})", false},
        StrictCase{"duplicate_key_by_escape", R"({"ab":1,"\u0061b":2})", false},
        StrictCase{"same_key_in_siblings", R"([{"a":1},{"a":2}])", true},
        StrictCase{"same_key_nested", R"({"a":{"a":1}})", true},
        StrictCase{"depth_65_arrays", nested(65, ""), true}, StrictCase{"depth_66_arrays", nested(66, ""), false},
        StrictCase{"number_at_64", nested(64, "1"), true}, StrictCase{"number_at_65", nested(65, "1"), false},
        StrictCase{"non_finite", "1e400", false}, StrictCase{"bad_utf8_in_string", "[\"ok\", \"\xC3\x28\"]", false},
        StrictCase{"overlong_utf8", "\"\xC0\xAF\"", false}, StrictCase{"surrogate_bytes", "\"\xED\xA0\x80\"", false},
        StrictCase{"lone_surrogate_escape", R"("\ud800")", false},
        StrictCase{"surrogate_pair", R"("\ud83d\ude00")", true}, StrictCase{"unknown_escape", R"("\x")", false},
        StrictCase{"raw_control", "\"a\x01\"", false}, StrictCase{"leading_zero", "01", false},
        StrictCase{"leading_plus", "+1", false}, StrictCase{"bare_point", ".5", false},
        StrictCase{"trailing_comma_array", "[1,]", false}, StrictCase{"trailing_comma_object", R"({"a":1,})", false},
        StrictCase{"bad_literal", "nul", false}, StrictCase{"true", "true", true}),
    [](const auto& info) { return info.param.name; });

TEST(StrictReaderLimits, ExactLimitIsReadOneMoreFails) {
  // The document is 15 bytes long, so a limit of 15 reads it and 14 refuses it.
  const std::string doc = R"({"key":"value"})";
  EXPECT_TRUE(parse_strict_json(doc, doc.size()).has_value());
  EXPECT_FALSE(parse_strict_json(doc, doc.size() - 1).has_value());
}

TEST(StrictReaderNumbers, KindsFollowTheText) {
  auto max_u = parse_strict_json("18446744073709551615", 64);
  ASSERT_TRUE(max_u);
  EXPECT_TRUE(max_u->is_uint64());
  EXPECT_EQ(max_u->get_uint64(), 18446744073709551615ull);
  // One past the largest uint64 is not a fault: the number falls back to a double.
  auto beyond = parse_strict_json("18446744073709551616", 64);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->is_double());
  auto min_i = parse_strict_json("-9223372036854775808", 64);
  ASSERT_TRUE(min_i);
  EXPECT_TRUE(min_i->is_int64());
  EXPECT_EQ(min_i->get_int64(), INT64_MIN);
  auto small = parse_strict_json("5", 64);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->is_uint64());
  // An integer cannot keep the sign of zero, so `-0` becomes a double.
  auto minus_zero = parse_strict_json("-0", 64);
  ASSERT_TRUE(minus_zero);
  EXPECT_TRUE(minus_zero->is_double());
  // Underflow gives zero, whereas overflow such as `1e400` is refused.
  auto tiny = parse_strict_json("1e-400", 64);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->get_double(), 0.0);
}

TEST(StrictReaderOrder, MembersKeepDocumentOrder) {
  auto value = parse_strict_json(R"({"b":1,"a":2})", 64);
  ASSERT_TRUE(value);
  EXPECT_EQ(write_compact(*value), R"({"b":1,"a":2})");
}

TEST(GenericValue, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto value = parse_value(R"({"model":"a","x":1,"model":"b"})");
  ASSERT_TRUE(value);
  EXPECT_EQ(write_compact(*value), R"({"model":"b","x":1})");
}

TEST(GenericValue, NestingAllowanceIs127) {
  // Brackets open at depths 0 to 126 here; the 128th would open at depth 127, past the default of
  // ReadOptions.
  EXPECT_TRUE(parse_value(nested(127, "")).has_value());
  auto deep = parse_value(nested(128, ""));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().category, FaultCategory::syntax);
}

TEST(GenericValue, FaultCategories) {
  EXPECT_EQ(parse_value("").error().category, FaultCategory::eof);
  EXPECT_EQ(parse_value("[1,2").error().category, FaultCategory::eof);
  EXPECT_EQ(parse_value("{} x").error().category, FaultCategory::syntax);
  EXPECT_EQ(parse_value("1e400").error().category, FaultCategory::syntax);
  // A form feed is not JSON whitespace, so it counts as trailing content.
  EXPECT_EQ(parse_value("{}\f").error().category, FaultCategory::syntax);
  EXPECT_TRUE(parse_value("{} \t\r\n").has_value());
}

TEST(Writers, CompactAndPrettyForms) {
  auto value = parse_value(R"({"a":[1,2],"b":{},"c":[],"d":{"e":null}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(write_compact(*value), R"({"a":[1,2],"b":{},"c":[],"d":{"e":null}})");
  EXPECT_EQ(write_pretty(*value),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": null\n  }\n}");
}

TEST(Writers, StringEscapes) {
  std::string out;
  // The explicit length covers all 15 bytes. Slash, DEL and the two-byte UTF-8 character must come
  // out unescaped.
  append_string(out, std::string("q\"b\\\b\t\n\f\r\x01\x1f/\xC3\xA9\x7f", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\xC3\xA9\x7f\"");
}

TEST(Writers, DoubleForm) {
  // Both edges of the plain form are covered: 0.00001 stays positional and 0.000001 turns to
  // `1e-6`; 1e15 stays positional and 1e16 does not.
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},         {0.5, "0.5"},           {-2.25, "-2.25"},    {0.0, "0.0"},
      {-0.0, "-0.0"},       {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e17, "1.5e17"},
      {0.0001, "0.0001"},   {0.00001, "0.00001"}, {0.000001, "1e-6"},      {1.25e-7, "1.25e-7"}, {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& [value, text] : cases) {
    std::string out;
    append_double(out, value);
    EXPECT_EQ(out, text) << value;
  }
}

TEST(Writers, RoundTripIsByteExact) {
  // The text is already in pretty form, and its escaped NUL must survive as a real character
  // inside the string and be escaped again.
  const std::string text = "{\n  \"x\": 1.5,\n  \"y\": -3,\n  \"z\": \"\\u0000\"\n}";
  auto value = parse_value(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(write_pretty(*value), text);
}

// A dot separates keys only; an index attaches directly to the key before it.
TEST(FaultPath, TextForm) {
  ErrorPath path{{PathSegment::Kind::key, "settings", 0}, {PathSegment::Kind::key, "allowed_hosts", 0},
                 {PathSegment::Kind::index, "", 2}};
  EXPECT_EQ(path_text(path), "settings.allowed_hosts[2]");
  EXPECT_EQ(path_text({}), ".");
}

}  // namespace
