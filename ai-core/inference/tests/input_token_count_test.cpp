/*
 * Checks how the engine's answer to a token count is validated, and which HTTP status a failed job
 * gets. An answer body passes through parse_input_token_count first, and read_input_token_count
 * then takes the number out of the parsed value. A refused body gives one and the same error
 * whatever was wrong with it.
 */
#include "ai-core/inference/input_token_count.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin {
namespace {

TEST(InputTokenCount, EngineAnswerIsACheckedCount) {
  const struct {
    std::string body;
    std::optional<std::uint64_t> count;
  } cases[] = {
      {R"({"input_tokens":12,"object":"response.input_tokens","extra":1})", 12},
      {R"({"input_tokens":9007199254740991,"object":"response.input_tokens"})", 9007199254740991},
      {R"({"input_tokens":0,"object":"response.input_tokens"})", std::nullopt},
      {R"({"input_tokens":9007199254740992,"object":"response.input_tokens"})", std::nullopt},
      {R"({"input_tokens":12.0,"object":"response.input_tokens"})", std::nullopt},
      {R"({"input_tokens":-3,"object":"response.input_tokens"})", std::nullopt},
      {R"({"input_tokens":12,"object":"response.input_tokenz"})", std::nullopt},
      {R"({"input_tokens":12})", std::nullopt},
      {R"({"input_tokens":12,"input_tokens":12,"object":"response.input_tokens"})", std::nullopt},
      {R"([12])", std::nullopt},
      {R"({"input_tokens":12,"object":"response.input_tokens"} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_input_token_count(c.body);
    if (!c.count) {
      ASSERT_FALSE(parsed) << c.body;
      EXPECT_EQ(parsed.error(), (ApiError{"COUNT_UNAVAILABLE", 503})) << c.body;
      // A refused body has no value, so the read below must be skipped.
      continue;
    }
    ASSERT_TRUE(parsed) << c.body;
    EXPECT_EQ(read_input_token_count(*parsed), *c.count) << c.body;
  }
}

TEST(InputTokenCount, AnswersBeyondSixtyFourKibibytesAreRefused) {
  const std::string head = R"({"input_tokens":5,"object":"response.input_tokens","pad":")";
  // The 2 stands for the closing quote and brace, so the head, the padding and the ending make
  // 65,536 bytes exactly.
  std::string fits = head + std::string(65'536 - head.size() - 2, 'p') + R"("})";
  ASSERT_EQ(fits.size(), 65'536u);
  EXPECT_TRUE(parse_input_token_count(fits));
  // One more p inside the padding keeps the JSON valid, so only the size of 65,537 bytes can cause
  // the refusal.
  fits.insert(head.size(), "p");
  EXPECT_FALSE(parse_input_token_count(fits));
}

TEST(JobFailureStatus, RequestFaultsAre400AndTheRest503) {
  for (std::string_view code : {"INVALID_IMAGE", "CONTEXT_EXCEEDED", "COUNT_UNQUALIFIED", "AMBIGUOUS_IMAGE_MARKER",
                                "CAPABILITY_UNAVAILABLE", "UNSUPPORTED_IMAGE_COUNT", "ENGINE_REQUEST_REJECTED",
                                "UNSUPPORTED_IMAGE_DETAIL"})
    EXPECT_EQ(api_error_for_job_failure(code), (ApiError{std::string(code), 400}));
  // Codes are compared exactly: a trailing space or lower case turns a request fault into a 503.
  // The code itself is passed on unchanged, even when empty.
  for (std::string_view code : {"ENGINE_UNAVAILABLE", "REQUEST_CANCELLED", "REASONING_CONTINUITY_UNAVAILABLE",
                                "REASONING_CLIENT_KEY_REQUIRED", "INVALID_IMAGE ", "invalid_image", ""})
    EXPECT_EQ(api_error_for_job_failure(code), (ApiError{std::string(code), 503}));
}

}  // namespace
}  // namespace tavrin
