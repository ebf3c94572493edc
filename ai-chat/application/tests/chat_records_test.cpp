/*
 * Pins the JSON form of chat records and the two steps a set of preferences goes through. Reading
 * checks only shape and number range, so an unknown theme or a budget of 0 still reads; validation
 * then judges the values. The steps fail with different codes, INVALID_DATA and
 * INVALID_PREFERENCES. The tests work on values alone, without a backend or a database.
 */
#include "ai-chat/application/chat_records.hpp"

#include <gtest/gtest.h>

#include "ai-core/json/record.hpp"

namespace tavrin::chat {
namespace {

TEST(ChatRecords, MessageWritesMembersInOrderWithNulls) {
  // The initialiser is positional, so the order of the struct's fields matters here as much as the
  // order of the members in the expected text.
  ChatMessage message{"m", 7, "c", "assistant", "", "model-a", "counting", std::nullopt, std::nullopt, 12, {}};
  EXPECT_EQ(json::to_compact(message),
            R"({"id":"m","ordinal":7,"chat_id":"c","role":"assistant","text":"","model":"model-a",)"
            R"("status":"counting","error":null,"input_tokens":null,"created_at":12,"attachments":[]})");
  // The same message again with its optional parts filled: the two nulls become values in place,
  // and the empty array gains an object.
  message.error = "APP_CLOSED";
  message.input_tokens = 3;
  message.attachments.push_back({"a", "x.png", 4, "image/png", "image"});
  EXPECT_EQ(json::to_compact(message),
            R"({"id":"m","ordinal":7,"chat_id":"c","role":"assistant","text":"","model":"model-a",)"
            R"("status":"counting","error":"APP_CLOSED","input_tokens":3,"created_at":12,)"
            R"("attachments":[{"id":"a","name":"x.png","bytes":4,"mime":"image/png","kind":"image"}]})");
}

TEST(ChatRecords, SummaryAndConnectionForms) {
  EXPECT_EQ(json::to_compact(ChatSummary{"c", "T", "m", "k", "http://h", true, 5, "d", false}),
            R"({"id":"c","title":"T","model":"m","connection_id":"k","server_url":"http://h","pinned":true,)"
            R"("updated_at":5,"draft":"d","busy":false})");
  EXPECT_EQ(json::to_compact(ConnectionInfo{"k", "https://h", true, false}),
            R"({"id":"k","url":"https://h","has_key":true,"remembered":false})");
}

TEST(Preferences, Reading) {
  struct Case {
    std::string text;
    std::optional<Preferences> expected;  // none: INVALID_DATA
  };
  const Preferences german{"de", "dark", 2048, ""};
  // An object may carry unknown members, and an array is read by position. In both,
  // preferred_model may be missing and becomes "", but an explicit null is refused. The budget
  // must be a whole number that fits 32 unsigned bits: 4294967296 is 2^32, one too many. A
  // repeated member or a missing closing brace refuses the whole text.
  const std::vector<Case> cases = {
      {R"({"locale":"de","theme":"dark","output_budget":2048})", german},
      {R"({"locale":"de","theme":"dark","output_budget":2048,"font_size":14})", german},
      {R"(["de","dark",2048])", german},
      {R"(["de","dark",2048,"m"])", Preferences{"de", "dark", 2048, "m"}},
      // read as stored, rules or not
      {R"({"locale":"EN","theme":"neon","output_budget":0,"preferred_model":"x"})", Preferences{"EN", "neon", 0, "x"}},
      {R"({"locale":"de","theme":"dark"})", std::nullopt},
      {R"({"theme":"dark","output_budget":2048})", std::nullopt},
      {R"({"locale":"de","theme":"dark","output_budget":-1})", std::nullopt},
      {R"({"locale":"de","theme":"dark","output_budget":1.5})", std::nullopt},
      {R"({"locale":"de","theme":"dark","output_budget":4294967296})", std::nullopt},
      {R"({"locale":"de","theme":"dark","output_budget":"2048"})", std::nullopt},
      {R"({"locale":1,"theme":"dark","output_budget":2048})", std::nullopt},
      {R"({"locale":"de","theme":"dark","output_budget":2048,"preferred_model":null})", std::nullopt},
      {R"({"locale":"de","locale":"en","theme":"dark","output_budget":2048})", std::nullopt},
      {R"("de")", std::nullopt},
      {R"({"locale":"de","theme":"dark","output_budget":2048)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = read_preferences(std::string_view(c.text));
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << c.text;
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().code, "INVALID_DATA") << c.text;
    }
  }
}

TEST(Preferences, ReadingFromValueFollowsTheTextRules) {
  json::Object object;
  object.emplace("locale", "sv");
  object.emplace("theme", "light");
  object.emplace("output_budget", 7);
  EXPECT_EQ(read_preferences(json::Value(object)), (Preferences{"sv", "light", 7, ""}));
  // Replaces the 7 by a fraction, so the failure can come from nothing but the budget.
  object["output_budget"] = 1.5;
  EXPECT_EQ(read_preferences(json::Value(object)).error().code, "INVALID_DATA");
}

TEST(Preferences, Validation) {
  struct Case {
    Preferences preferences;
    bool valid;
  };
  // The budget runs from 1 to 131072 and the model name may have up to 160 characters; each limit
  // is tried at its edge and one past it. Locale and theme must match exactly, case included. Tab,
  // 0x7F and U+0085 are refused as control characters, and 0xFF because it is not UTF-8. The
  // literal "mod\xC2\xA0" "el" is split because the "e" would otherwise be read as another hex
  // digit.
  const std::vector<Case> cases = {
      {Preferences{}, true},
      {{"de", "dark", 131072, ""}, true},
      {{"sv", "light", 1, std::string(160, 'm')}, true},
      {{"ro", "system", 1, "mod\xC2\xA0" "el"}, true},  // U+00A0 is no control character
      {{"de", "dark", 131073, ""}, false},
      {{"de", "dark", 0, ""}, false},
      {{"DE", "dark", 1, ""}, false},
      {{"en-US", "dark", 1, ""}, false},
      {{"ja", "dark", 1, ""}, false},
      {{"de", "Dark", 1, ""}, false},
      {{"de", "dark", 1, std::string(161, 'm')}, false},
      {{"de", "dark", 1, "a\tb"}, false},
      {{"de", "dark", 1, "a\x7F"}, false},
      {{"de", "dark", 1, "a\xC2\x85"}, false},  // U+0085
      {{"de", "dark", 1, "a\xFF"}, false},
  };
  for (const Case& c : cases) {
    const auto verdict = validate_preferences(c.preferences);
    EXPECT_EQ(verdict.has_value(), c.valid) << json::to_compact(c.preferences);
    // The check above does not end the test, so the error is read only if there is one; error() on
    // a successful result is undefined.
    if (!c.valid && !verdict) {
      EXPECT_EQ(verdict.error().code, "INVALID_PREFERENCES");
    }
  }
}

}  // namespace
}  // namespace tavrin::chat
