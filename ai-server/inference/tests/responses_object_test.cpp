/*
 * Checks how a finished engine completion becomes the response object a client receives, or an
 * error. The cases call build, which parses the JSON texts, sets up a target and runs the builder
 * with a sealer that records what it is given. Expected results are compared as compact JSON, so
 * member order counts as well as values. The cases cover refused shapes, defaults, copied
 * settings, item order, usage counts and the conditions for sealing reasoning.
 */
#include "ai-server/inference/responses_object.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ai-server/tests/json_support.hpp"

using namespace tavrin;
using namespace tavrin::server;

namespace {

using tavrin::testing::parse_json;

// The result of one build, with the plain state the sealer was given; sealed stays empty when the
// sealer was not called.
struct Built {
  Result<json::Value> object;
  std::optional<std::string> sealed;
};

// By default the request has a verified key and the target has continuity, so reasoning can be
// sealed unless a case takes one of them away. The job id is always J, which is why the ids read
// msg_J, rs_J and fc_J_n.
Built build(std::string_view completion, std::string_view request = R"({"model":"m1","_tavrin_responses":{"verified_key":true}})",
            bool continuity = true) {
  InferenceTarget target;
  if (continuity) target.qualification = parse_json(R"({"continuity":true})");
  Built built;
  const ReasoningSealer seal = [&](const json::Value& state) -> Result<std::string> {
    built.sealed = json::write_compact(state);
    return std::string("tavrin-rs1.t");
  };
  // The 7 becomes the response's created_at. The sealer writes to built.sealed during this call,
  // before the result is assigned to built.object.
  built.object = build_responses_object_with("J", parse_json(request), target, 7, parse_json(completion), 9, seal);
  return built;
}

// Joins the ids of the output items with commas, so one comparison covers both which items exist
// and their order.
std::string ids_of(const json::Value& object) {
  std::string ids;
  for (const json::Value& item : object.at("output").as_array())
    ids += (ids.empty() ? "" : ",") + std::string(item.at("id").as_string());
  return ids;
}

// The code depends on the fault. A missing finish reason, a numeric call id and arguments that are
// not a string give INVALID_INPUT; an unknown finish reason, a message that is not an object and
// two calls with the same id give INVALID_ENGINE_RESPONSE. A stream order must be an array that
// names each item exactly once: an empty one, a repeated msg_J or a bare string is refused.
TEST(ResponsesObject, RefusesCompletionsOutOfShape) {
  const struct {
    const char* completion;
    ApiError error;
  } cases[] = {
      {R"({})", {"INVALID_INPUT", 400}},
      {R"({"choices":[]})", {"INVALID_INPUT", 400}},
      {R"({"choices":[{"message":{}}]})", {"INVALID_INPUT", 400}},
      {R"({"choices":[{"finish_reason":"content_filter","message":{}}]})", {"INVALID_ENGINE_RESPONSE", 503}},
      {R"({"choices":[{"finish_reason":"stop","message":"hi"}]})", {"INVALID_ENGINE_RESPONSE", 503}},
      {R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},{"id":"a","function":{"name":"g","arguments":"{}"}}]}}]})",
       {"INVALID_ENGINE_RESPONSE", 503}},
      {R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[{"id":1,"function":{"name":"f","arguments":"{}"}}]}}]})",
       {"INVALID_INPUT", 400}},
      {R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":{}}}]}}]})",
       {"INVALID_INPUT", 400}},
      {R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}}],"_tavrin_stream_order":["fc_J_0"]})",
       {"INVALID_ENGINE_RESPONSE", 503}},
      {R"({"choices":[{"finish_reason":"stop","message":{"content":"x"}}],"_tavrin_stream_order":[]})",
       {"INVALID_ENGINE_RESPONSE", 503}},
      {R"({"choices":[{"finish_reason":"stop","message":{"content":"x"}}],"_tavrin_stream_order":["msg_J","msg_J"]})",
       {"INVALID_ENGINE_RESPONSE", 503}},
      {R"({"choices":[{"finish_reason":"stop","message":{"content":"x"}}],"_tavrin_stream_order":"msg_J"})",
       {"INVALID_ENGINE_RESPONSE", 503}},
  };
  for (const auto& c : cases) {
    const Built built = build(c.completion);
    // Stops at the first completion that is wrongly accepted, since reading error() from a result
    // that holds a value is undefined.
    ASSERT_FALSE(built.object) << c.completion;
    EXPECT_EQ(built.object.error(), c.error) << c.completion;
  }
}

// An empty message gives an empty output, not a message item without text. The request has no
// settings of the client at all, so each setting shows its default, such as 1024 for
// max_output_tokens.
TEST(ResponsesObject, PlaceholderAndDefaults) {
  const Built built = build(R"({"choices":[{"finish_reason":"stop","message":{}}]})", R"({"model":"m1"})");
  ASSERT_TRUE(built.object);
  EXPECT_EQ(json::write_compact(*built.object),
            R"({"id":"resp_J","object":"response","created_at":7,"status":"completed","error":null,"incomplete_details":null,)"
            R"("instructions":null,"model":"m1","output":[],"parallel_tool_calls":true,"store":false,"previous_response_id":null,)"
            R"("reasoning":{"effort":null,"summary":null},"text":{"format":{"type":"text"}},"tools":[],"tool_choice":"auto",)"
            R"("temperature":null,"top_p":null,"max_output_tokens":1024,"metadata":{},"usage":null})");
}

// Values that look unset, such as false or null, must be copied like others. Here false replaces
// the default true for parallel_tool_calls and "none" replaces "auto".
TEST(ResponsesObject, CopiesTheClientsSettingsWhateverTheirValue) {
  const Built built = build(
      R"({"choices":[{"finish_reason":"stop","message":{"content":"a"}}]})",
      R"({"model":"m1","max_completion_tokens":50,"_tavrin_responses":{"config":{"instructions":null,"parallel_tool_calls":false,)"
      R"("reasoning":{"effort":"low"},"text":{"format":{"type":"json_object"}},"tools":[{"type":"function"}],"tool_choice":"none","temperature":0.5,"top_p":1}}})");
  ASSERT_TRUE(built.object);
  const json::Value& object = *built.object;
  EXPECT_TRUE(object.at("instructions").is_null());
  EXPECT_EQ(object.at("parallel_tool_calls"), false);
  // The client's object is taken whole, not merged with the default, so no "summary":null is
  // added.
  EXPECT_EQ(json::write_compact(object.at("reasoning")), R"({"effort":"low"})");
  EXPECT_EQ(object.at("tool_choice"), "none");
  EXPECT_EQ(object.at("temperature"), 0.5);
  // This limit comes from the request's own max_completion_tokens, not from the config.
  EXPECT_EQ(object.at("max_output_tokens"), 50);
}

// Without a stream order the calls are numbered by their place in the array, giving fc_J_0 and
// fc_J_1. The empty content adds no message item, and the reasoning item leads, whereas a streamed
// answer has it last.
TEST(ResponsesObject, PlainAnswerNumbersCallsByPositionAndPutsReasoningFirst) {
  const Built built = build(
      R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"","reasoning_content":"r",)"
      R"("tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}},{"id":"b","function":{"name":"g","arguments":"[1]"}}]}}],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":1}}})");
  ASSERT_TRUE(built.object) << built.object.error().code;
  EXPECT_EQ(ids_of(*built.object), "rs_J,fc_J_0,fc_J_1");
  ASSERT_TRUE(built.sealed);
  // The sealed items start with the first call, so the reasoning item is not listed in its own
  // state.
  EXPECT_NE(built.sealed->find(R"("items":[{"type":"function_call","id":"fc_J_0")"), std::string::npos) << *built.sealed;
}

// Usage is what the engine counted; a detail it does not count is 0.
TEST(ResponsesObject, UsageFromTheEnginesCounts) {
  // Members without braces, so that each case can add its own details before closing the object.
  const std::string totals = R"("prompt_tokens":7,"completion_tokens":2,"total_tokens":9)";
  const std::string zeros =
      R"({"input_tokens":7,"output_tokens":2,"total_tokens":9,"input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},)"
      R"("output_tokens_details":{"reasoning_tokens":0}})";
  // A detail that is absent or null counts as 0, but a detail of the wrong type, like the string
  // "4", makes the whole usage null. So does a total that is missing, negative or written as 7.0,
  // even where the other counts are good.
  const struct {
    std::string usage;
    std::string expected;
  } cases[] = {
      {"{" + totals + "}", zeros},
      {"{" + totals + R"(,"prompt_tokens_details":null,"completion_tokens_details":{"reasoning_tokens":null}})", zeros},
      {"{" + totals + R"(,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":1}})",
       R"({"input_tokens":7,"output_tokens":2,"total_tokens":9,"input_tokens_details":{"cached_tokens":4,"cache_write_tokens":0},)"
       R"("output_tokens_details":{"reasoning_tokens":1}})"},
      {"{" + totals + R"(,"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":3}})",
       R"({"input_tokens":7,"output_tokens":2,"total_tokens":9,"input_tokens_details":{"cached_tokens":4,"cache_write_tokens":3},)"
       R"("output_tokens_details":{"reasoning_tokens":0}})"},
      {R"({"prompt_tokens":7,"completion_tokens":2})", "null"},
      {R"({"prompt_tokens":-7,"completion_tokens":2,"total_tokens":9})", "null"},
      {R"({"prompt_tokens":7.0,"completion_tokens":2,"total_tokens":9})", "null"},
      {"{" + totals + R"(,"prompt_tokens_details":{"cached_tokens":"4"}})", "null"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    const Built built = build(R"({"choices":[{"finish_reason":"stop","message":{"content":"a"}}],"usage":)" + c.usage + "}");
    ASSERT_TRUE(built.object) << c.usage;
    EXPECT_EQ(json::write_compact(built.object->at("usage")), c.expected) << c.usage;
  }
}

// The call's id comes from its stream index 4, not from its array position 0, so it matches the
// fc_J_4 announced to the client. The given order then puts it before the message.
TEST(ResponsesObject, StreamOrderPutsTheFirstAnnouncedFirst) {
  const Built built = build(
      R"({"choices":[{"finish_reason":"tool_calls","message":{"content":"t","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"},"_tavrin_stream_index":4}]}}],)"
      R"("_tavrin_stream_order":["fc_J_4","msg_J"]})");
  ASSERT_TRUE(built.object) << built.object.error().code;
  EXPECT_EQ(ids_of(*built.object), "fc_J_4,msg_J");
  // The name fc_J_0 would fit the call's position, but with a stream order the index must be
  // present; position is no substitute.
  const Built unindexed = build(
      R"({"choices":[{"finish_reason":"tool_calls","message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}}],)"
      R"("_tavrin_stream_order":["fc_J_0"]})");
  ASSERT_FALSE(unindexed.object);
  EXPECT_EQ(unindexed.object.error(), (ApiError{"INVALID_ENGINE_RESPONSE", 503}));
}

TEST(ResponsesObject, ReasoningNeedsAVerifiedKeyAndContinuity) {
  const std::string completion =
      R"({"choices":[{"finish_reason":"tool_calls","message":{"reasoning_content":"r","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})";
  // The string "true" is not accepted for the boolean true. The target has continuity here, so the
  // key alone causes the error.
  const Built unverified = build(completion, R"({"model":"m1","_tavrin_responses":{"verified_key":"true"}})");
  ASSERT_FALSE(unverified.object);
  EXPECT_EQ(unverified.object.error(), (ApiError{"REASONING_CLIENT_KEY_REQUIRED", 400}));
  // The reverse case: the key is verified and only continuity is lacking.
  const Built discontinued = build(completion, R"({"model":"m1","_tavrin_responses":{"verified_key":true}})", false);
  ASSERT_FALSE(discontinued.object);
  EXPECT_EQ(discontinued.object.error(), (ApiError{"REASONING_CONTINUITY_UNAVAILABLE", 400}));
  EXPECT_FALSE(discontinued.sealed);

  // Cut short, or without calls, the reasoning is written nowhere.
  for (const char* other :
       {R"({"choices":[{"finish_reason":"length","message":{"reasoning_content":"r","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{}"}}]}}]})",
        R"({"choices":[{"finish_reason":"stop","message":{"content":"x","reasoning_content":"r"}}]})"}) {
    // Neither a verified key nor continuity is given, yet the build succeeds, because both are
    // needed only when reasoning is to be sealed.
    const Built built = build(other, R"({"model":"m1"})", false);
    ASSERT_TRUE(built.object) << other;
    // Searches for the reasoning text with its quotes, as a whole JSON string; a bare r would also
    // match member names.
    EXPECT_EQ(json::write_compact(*built.object).find("\"r\""), std::string::npos) << other;
  }
}

}  // namespace
