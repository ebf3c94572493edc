/*
 * Feeds media types, JSON bodies, form text and query strings to the decoders and checks the value
 * or the refusal that comes back. The JSON tests tell refusals apart by status: 415 for the
 * content type, 400 for the text, 413 for the size. Each test stands alone and shares no state,
 * and most run a table of inputs, printing the input on a mismatch.
 */
#include <gtest/gtest.h>

#include <boost/describe/class.hpp>

#include "ai-core/front_door/body_decoding.hpp"

using namespace tavrin;

namespace {

TEST(MediaType, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/problem+json", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/json;charset", false},
      {"application/json;=x", false},
      {"application/+json", true},
      {"application/jsonx", false},
      {"text/json", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"application/json\x01", false},
      {"appl ication/json", false},
      {"", false}};
  for (const auto& [text, json] : cases) EXPECT_EQ(is_json_media_type(text), json) << text;
}

// The first two bodies are valid JSON, so their 415 can come only from the content type.
TEST(BodyDecoding, StatusesOfEachRejection) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string code;
  };
  const Case cases[] = {
      {std::nullopt, "{}", 415, "INVALID_REQUEST"},
      {"application/json;charset", "{}", 415, "INVALID_REQUEST"},
      {"application/json", "", 400, "INVALID_REQUEST"},
      {"application/json", " \n", 400, "INVALID_REQUEST"},
      {"application/json", "\xEF\xBB\xBF{}", 400, "INVALID_REQUEST"},
      {"application/json", "{} {}", 400, "INVALID_REQUEST"},
      {"application/json", "{}\f", 400, "INVALID_REQUEST"},
      {"application/json", "[1,]", 400, "INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_json_body<json::Value>(c.content_type, c.body);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().api_error(), (ApiError{c.code, static_cast<std::uint16_t>(c.status)})) << c.body;
  }
  // Trailing space, tab, CR and LF are JSON whitespace; the form feed in the table above is not.
  EXPECT_TRUE(decode_json_body<json::Value>("application/json", "{} \t\r\n"));
}

TEST(BodyDecoding, ExactLimitIsRead) {
  // Two brackets and limit - 2 spaces make exactly the limit. The space added later keeps the JSON
  // valid, so only the size can cause the 413.
  std::string body = "[" + std::string(body_limit_bytes - 2, ' ') + "]";
  EXPECT_TRUE(decode_json_body<json::Value>("application/json", body));
  body.push_back(' ');
  auto over = decode_json_body<json::Value>("application/json", body);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status(), 413);
}

TEST(FormDecoding, PairsPlusAndEscapes) {
  // The empty piece between the two ampersands gives no pair, so b is at index 1.
  auto pairs = parse_form_urlencoded("a=1&&b&c=x+y%20z&d=%zz&e=%FF");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2].second, "x y z");
  EXPECT_EQ(pairs[3].second, "%zz");
  // A lone byte FF is not UTF-8, so U+FFFD, three bytes long, takes its place.
  EXPECT_EQ(pairs[4].second, "\xEF\xBF\xBD");
}

}  // namespace

namespace {

struct NumberQuery {
  std::optional<std::uint32_t> n;
};
BOOST_DESCRIBE_STRUCT(NumberQuery, (), (n))

TEST(QueryNumbers, LeadingZerosAreDigitsAndOnlyTheValueIsBounded) {
  // 4294967295 is the largest 32-bit value, and one more is refused however many zeros lead. A
  // plus is written %2B because a bare one can mean a space.
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"?n=00000004096", 4096u},
      {"?n=0000000000000000000000004294967295", 4294967295u},
      {"?n=%2B0000000000007", 7u},
      {"?n=0", 0u},
      {"?n=00000000000", 0u},
      {"?n=00000000004294967296", std::nullopt},
      {"?n=99999999999999999999999", std::nullopt},
      {"?n=00000000000x", std::nullopt},
      {"?n=%2B", std::nullopt},
  };
  for (const auto& [target, value] : cases) {
    auto decoded = decode_query<NumberQuery>(target);
    // Stops the test on a mismatch, so the branches below read a value or an error that is there.
    ASSERT_EQ(decoded.has_value(), value.has_value()) << target;
    if (decoded) EXPECT_EQ(decoded->n, value) << target;
    else EXPECT_EQ(decoded.error().status(), 400) << target;
  }
}

}  // namespace
