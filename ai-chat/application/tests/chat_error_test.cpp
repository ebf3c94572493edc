#include "ai-chat/application/chat_error.hpp"

#include <gtest/gtest.h>

#include "ai-core/json/json.hpp"

namespace tavrin::chat {
namespace {

TEST(ChatError, CodeShapeRule) {
  struct Case {
    std::string code;
    std::string expected;
  };
  const std::string longest(128, 'A');
  const std::vector<Case> cases = {
      {"CHAT_BUSY", "CHAT_BUSY"},
      {"lower_Case_9", "lower_Case_9"},
      {longest, longest},
      {longest + "A", "SERVER_REQUEST_FAILED"},
      {"", "SERVER_REQUEST_FAILED"},
      {"HAS SPACE", "SERVER_REQUEST_FAILED"},
      {"HAS-HYPHEN", "SERVER_REQUEST_FAILED"},
      {"\xC3\x84RGER", "SERVER_REQUEST_FAILED"},
  };
  for (const Case& c : cases) {
    const ChatError error = new_chat_error(c.code);
    EXPECT_EQ(error.code, c.expected) << c.code;
    EXPECT_FALSE(error.status.has_value());
  }
}

TEST(ChatError, JsonFormWritesAbsentStatusAsNull) {
  EXPECT_EQ(json::write_compact(chat_error_json(new_chat_error("CHAT_BUSY"))), R"({"code":"CHAT_BUSY","status":null})");
  EXPECT_EQ(json::write_compact(chat_error_json(ChatError{"RATE_LIMITED", 429})),
            R"({"code":"RATE_LIMITED","status":429})");
  EXPECT_EQ(chat_error_text(ChatError{"RATE_LIMITED", 429}), "RATE_LIMITED");
}

TEST(ChatError, MappingsKeepOnlyTheirFixedCode) {
  EXPECT_EQ(storage_error(std::make_error_code(std::errc::no_space_on_device)), new_chat_error("LOCAL_STORAGE_UNAVAILABLE"));
  EXPECT_EQ(database_error(5), new_chat_error("LOCAL_DATABASE_UNAVAILABLE"));
  json::DecodeFault fault;
  fault.message = "secret /home/user/path";
  EXPECT_EQ(invalid_data_error(fault), new_chat_error("INVALID_DATA"));
}

}  // namespace
}  // namespace tavrin::chat
