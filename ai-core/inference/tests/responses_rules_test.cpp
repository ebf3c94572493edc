/*
 * Checks the rules a Responses request must meet before it becomes messages for the engine: scopes
 * and parameter values, strict tool schemas, the sequence of tool calls, sealed reasoning state,
 * output order, and the narrowing of token-count requests. The functions under test share no
 * state, so each test stands alone. Most of them take parsed JSON, and many tests are tables that
 * compare a result or an error code. The prefix hash is the link between two groups: it is first
 * checked by itself and then used to build the reasoning state that must match the messages before
 * it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/inference/input_tokens_request.hpp"
#include "ai-core/inference/responses_item_rules.hpp"
#include "ai-core/inference/responses_request_helpers.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/tests/test_helpers.hpp"

namespace tavrin {
namespace {

using test_helpers::parse;

std::vector<json::Value> list(std::string_view text) {
  const json::Value array = parse(text);
  // Copies the elements into the vector, since the parsed array lives only inside this function.
  return {array.get_array().begin(), array.get_array().end()};
}

template <class T>
std::string code(const Result<T>& result) {
  // Success becomes the word "OK", so a table can hold good and bad cases in one column. The value
  // is lost here, so tests that care about it unwrap the result separately.
  return result ? "OK" : result.error().code;
}

TEST(ResponsesRequestHelpers, ScopeReasoningContextWindowAndDetail) {
  // Admin passes for the inference scope in two ways, by the flag without any scopes or by a scope
  // named admin. Scope names are compared with their case.
  EXPECT_TRUE(has_scope(Auth{.admin = true}, "inference"));
  EXPECT_TRUE(has_scope(Auth{.scopes = {"admin"}}, "inference"));
  EXPECT_TRUE(has_scope(Auth{.scopes = {"read", "inference"}}, "inference"));
  EXPECT_FALSE(has_scope(Auth{.scopes = {"read"}}, "inference"));
  EXPECT_FALSE(has_scope(Auth{.scopes = {"Inference"}}, "inference"));

  for (const char* value : {"null", R"("auto")", R"("current_turn")"})
    EXPECT_FALSE(unsupported_reasoning_context(parse(value))) << value;
  // Null counts as supported above, but other empty-looking values such as "", 0 and false do not:
  // they are refused like an unknown word.
  for (const char* value : {R"("")", R"("full")", R"("Auto")", "0", "false", "[]", "{}"})
    EXPECT_TRUE(unsupported_reasoning_context(parse(value))) << value;

  const struct {
    const char* value;
    const char* code;
  } windows[] = {{"512", "OK"},      {"262144", "OK"}, {"511", "INVALID_CONTEXT_WINDOW"},
                 {"262145", "INVALID_CONTEXT_WINDOW"}, {"-1", "INVALID_CONTEXT_WINDOW"},
                 {"4096.0", "INVALID_CONTEXT_WINDOW"}, {R"("4096")", "INVALID_CONTEXT_WINDOW"},
                 {"18446744073709551615", "INVALID_CONTEXT_WINDOW"}, {"null", "INVALID_CONTEXT_WINDOW"}};
  // Both ends of the range 512 to 262144 are accepted. A number with a fraction part is refused
  // even when it is whole, as 4096.0 is, and 18446744073709551615 guards against a signed
  // conversion, which would turn it into -1.
  for (const auto& c : windows) EXPECT_EQ(code(check_context_window(parse(c.value))), c.code) << c.value;
  EXPECT_EQ(check_context_window(parse("4096")).value(), 4096u);

  EXPECT_FALSE(unsupported_image_detail(parse(R"("auto")")));
  // Null is refused here, unlike the reasoning context above, where null is accepted.
  for (const char* value : {R"("low")", R"("high")", R"("AUTO")", "null"})
    EXPECT_TRUE(unsupported_image_detail(parse(value))) << value;
}

TEST(ResponsesRequestHelpers, OnlyAnOpenAssistantCallMessageTakesMoreCalls) {
  // An empty list of calls is enough, and null content does not matter.
  EXPECT_TRUE(takes_more_tool_calls(parse(R"({"role":"assistant","content":null,"tool_calls":[]})")));
  for (const char* message :
       {R"({"role":"assistant","tool_calls":null})", R"({"role":"assistant","tool_calls":[],"reasoning_content":null})",
        R"({"role":"assistant","tool_calls":[],"reasoning_content":"r"})", R"({"role":"user","tool_calls":[]})",
        R"({"role":"assistant"})", R"([])"})
    EXPECT_FALSE(takes_more_tool_calls(parse(message))) << message;
}

// What strict mode takes, as clients' schema makers write them: zod through
// the AI SDK (with $schema), nested objects, nullable members, references.
TEST(ResponsesRequestHelpers, StrictModeTakesOnlyClosedCompleteSchemasOfItsKeywords) {
  const std::string city = R"("properties":{"city":{"type":"string"}},"required":["city"])";
  // The closing brace is left off on purpose: a case adds it itself, or first puts more text after
  // the members.
  const std::string closed = R"({"type":"object",)" + city + R"(,"additionalProperties":false)";
  const struct {
    const char* name;
    std::string schema;
    bool strict;
  } cases[] = {
      {"closed and complete", closed + "}", true},
      {"as zod writes it",
       R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object",)" + city +
           R"(,"additionalProperties":false})",
       true},
      {"no properties at all", R"({"type":"object","properties":{},"required":[],"additionalProperties":false})",
       true},
      {"nested, nullable, bounded and referenced",
       R"({"type":"object","properties":{"a":{"type":["string","null"],"format":"date","pattern":"^2"},)"
       R"("n":{"type":"integer","minimum":0,"exclusiveMaximum":10,"multipleOf":2,"description":"d","title":"t"},)"
       R"("l":{"type":"array","items":{"$ref":"#/$defs/p"},"minItems":1,"maxItems":3},)"
       R"("e":{"enum":["x",1,null]},"c":{"const":"k"},"u":{"anyOf":[{"type":"string"},{"type":"null"}]}},)"
       R"("required":["e","a","n","l","c","u"],"additionalProperties":false,)"
       R"("$defs":{"p":{"type":"object","properties":{"x":{"type":"number"}},"required":["x"],"additionalProperties":false}}})",
       true},
      {"open to more members", R"({"type":"object",)" + city + "}", false},
      {"additionalProperties true", R"({"type":"object",)" + city + R"(,"additionalProperties":true})", false},
      {"a member not required",
       R"({"type":"object","properties":{"city":{"type":"string"},"day":{"type":"string"}},"required":["city"],)"
       R"("additionalProperties":false})",
       false},
      {"a required name not listed",
       R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city","day"],)"
       R"("additionalProperties":false})",
       false},
      {"a nested object left open",
       R"({"type":"object","properties":{"p":{"type":"object","properties":{}}},"required":["p"],)"
       R"("additionalProperties":false})",
       false},
      {"an open object behind a reference",
       R"({"type":"object","properties":{},"required":[],"additionalProperties":false,"$defs":{"q":{"type":"object"}}})",
       false},
      {"a default", R"({"type":"object","properties":{"c":{"type":"string","default":"x"}},"required":["c"],)"
                    R"("additionalProperties":false})",
       false},
      {"a string length", R"({"type":"object","properties":{"c":{"type":"string","minLength":1}},"required":["c"],)"
                          R"("additionalProperties":false})",
       false},
      {"a format strict mode does not know",
       R"({"type":"object","properties":{"c":{"type":"string","format":"uri"}},"required":["c"],)"
       R"("additionalProperties":false})",
       false},
      {"oneOf", R"({"type":"object","properties":{"c":{"oneOf":[{"type":"string"}]}},"required":["c"],)"
                R"("additionalProperties":false})",
       false},
      {"a reference to another document",
       R"({"type":"object","properties":{"c":{"$ref":"other.json"}},"required":["c"],"additionalProperties":false})",
       false},
      {"a type of no name", R"({"type":"object","properties":{"c":{"type":"text"}},"required":["c"],)"
                            R"("additionalProperties":false})",
       false},
      {"a root that is no object", R"({"type":"string"})", false},
      {"a root that is a choice", R"({"type":"object","anyOf":[)" + closed + R"(}],"additionalProperties":false})",
       false},
      {"no type at the root", R"({"properties":{},"required":[],"additionalProperties":false})", false},
      {"no schema", "null", false},
  };
  // Names in required may come in another order than the properties, but the two sets must be
  // equal: a property missing from required is refused, and so is a required name with no
  // property. Definitions are checked as well, even when no reference points at them, as the case
  // with the open object q shows.
  for (const auto& c : cases) EXPECT_EQ(strict_mode_takes(parse(c.schema)), c.strict) << c.name;

  // A value made in code may nest deeper than any body: the walk stops.
  const auto nested = [](int levels) {
    // The innermost schema is a plain string, and each turn of the loop wraps it in a closed
    // object whose one property is required. Each level is therefore valid by itself, and depth
    // alone can decide the result.
    json::Value schema = json::Object{{"type", "string"}};
    for (int i = 0; i < levels; ++i)
      schema = json::Object{{"type", "object"},
                            {"properties", json::Object{{"a", std::move(schema)}}},
                            {"required", json::Array{"a"}},
                            {"additionalProperties", false}};
    return schema;
  };
  // The limit lies somewhere from 60 to 199 levels of wrapping; these two checks do not pin it
  // down, so it can move within that span without failing them.
  EXPECT_TRUE(strict_mode_takes(nested(60)));
  EXPECT_FALSE(strict_mode_takes(nested(200)));
}

TEST(ResponsesItemRules, AllowedKeysAndStrings) {
  EXPECT_EQ(code(check_allowed_keys(parse("{}"), {"a"})), "OK");
  EXPECT_EQ(code(check_allowed_keys(parse(R"({"a":1,"b":2})"), {"a", "b"})), "OK");
  // Two unknown keys still give a single code. Only names are checked, so the values of allowed
  // keys play no part.
  EXPECT_EQ(code(check_allowed_keys(parse(R"({"a":1,"x":2,"y":3})"), {"a"})), "UNSUPPORTED_PARAMETER");
  // A value that is not an object has a different code from an object with a wrong key, so the
  // type has to be checked first.
  EXPECT_EQ(code(check_allowed_keys(parse("[]"), {"a"})), "INVALID_REQUEST");
  EXPECT_EQ(code(check_allowed_keys(parse("null"), {"a"})), "INVALID_REQUEST");
  EXPECT_EQ(require_json_string(parse(R"("hi")")).value(), "hi");
  for (const char* value : {"null", "1", "[]", "{}"}) EXPECT_EQ(code(require_json_string(parse(value))), "INVALID_INPUT");
}

TEST(ResponsesItemRules, LastUserMessage) {
  // The result is a position in the whole list, counted from 0, so the assistant message in
  // between counts and the item without a role at the end is passed over.
  EXPECT_EQ(find_last_user_message(list(R"([{"role":"user"},{"role":"assistant"},{"role":"user"},{"type":"x"}])")), 2u);
  // A role that is not text and an element that is not an object are skipped without an error.
  EXPECT_EQ(find_last_user_message(list(R"([{"role":"assistant"},{"role":["user"]},"user"])")), std::nullopt);
  EXPECT_EQ(find_last_user_message({}), std::nullopt);
}

TEST(ResponsesItemRules, PrefixHashIsOfTheCompactTextInStoredOrder) {
  // No messages hash as the empty array "[]", not as empty text.
  EXPECT_EQ(messages_prefix_hash({}, 0), sha256_hex("[]"));
  const auto messages = list(R"([{"role":"user","content":"a"},{"content":"b","role":"user"}])");
  EXPECT_EQ(messages_prefix_hash(messages, 0), sha256_hex("[]"));
  // The number says how many messages from the start are hashed, so the second message must not
  // affect this result.
  EXPECT_EQ(messages_prefix_hash(messages, 1), sha256_hex(R"([{"role":"user","content":"a"}])"));
  EXPECT_EQ(messages_prefix_hash(messages, 2),
            sha256_hex(R"([{"role":"user","content":"a"},{"content":"b","role":"user"}])"));
  // Equal by JSON equality, but written in another order: another hash.
  EXPECT_NE(messages_prefix_hash(list(R"([{"content":"a","role":"user"}])"), 1), messages_prefix_hash(messages, 1));
}

TEST(ResponsesItemRules, ToolCallSequence) {
  // Makes one assistant message with a call for each character: "ab" gives a message with the
  // calls a and b.
  const auto call = [](std::string_view ids) {
    std::string calls;
    for (char id : ids) calls += std::string(calls.empty() ? "" : ",") + R"({"id":")" + id + R"("})";
    return R"({"role":"assistant","tool_calls":[)" + calls + "]}";
  };
  // The id is turned into a string of one character so that it can be joined to the texts around
  // it.
  const auto tool = [](char id) { return R"({"role":"tool","tool_call_id":")" + std::string(1, id) + R"("})"; };
  const std::string user = R"({"role":"user","content":"u"})";
  const std::string long_id(128, 'i');
  const struct {
    const char* name;
    std::string messages;
    const char* code;
  } cases[] = {
      {"empty", "[]", "OK"},
      {"two calls answered in reverse", "[" + user + "," + call("ab") + "," + tool('b') + "," + tool('a') + "," + user + "]",
       "OK"},
      {"a user message after one answer", "[" + call("ab") + "," + tool('a') + "," + user + "]", "MISSING_TOOL_OUTPUT"},
      {"ends unanswered", "[" + user + "," + call("a") + "]", "MISSING_TOOL_OUTPUT"},
      {"an answer nobody asked for", "[" + user + "," + tool('a') + "]", "INVALID_TOOL_SEQUENCE"},
      {"answered twice", "[" + call("a") + "," + tool('a') + "," + tool('a') + "]", "INVALID_TOOL_SEQUENCE"},
      {"an id reused later", "[" + call("a") + "," + tool('a') + "," + call("a") + "," + tool('a') + "]",
       "INVALID_TOOL_SEQUENCE"},
      {"an id of 128 bytes", R"([{"tool_calls":[{"id":")" + long_id + R"("}]},{"role":"tool","tool_call_id":")" + long_id + R"("}])",
       "OK"},
      {"an id of 129 bytes", R"([{"tool_calls":[{"id":")" + long_id + R"(i"}]}])", "INVALID_TOOL_SEQUENCE"},
      {"an empty id", R"([{"tool_calls":[{"id":""}]}])", "INVALID_TOOL_SEQUENCE"},
      {"an id that is not text", R"([{"tool_calls":[{"id":1}]}])", "INVALID_INPUT"},
      {"a tool message without a text id", R"([{"role":"tool","tool_call_id":null}])", "INVALID_INPUT"},
      {"tool_calls not an array is ignored", R"([{"role":"assistant","tool_calls":{"id":"a"}},"x"])", "OK"},
  };
  // A call stays open until a tool message names its id. Answers may come in any order, but the
  // open calls must all be answered before a user message or the end of the list; otherwise the
  // code is MISSING_TOOL_OUTPUT. An id stays used after its answer, so a second answer or a later
  // call with it is INVALID_TOOL_SEQUENCE. Calls are read even from a message without a role, as
  // the case of 128 bytes shows.
  for (const auto& c : cases) EXPECT_EQ(code(check_tool_call_sequence(list(c.messages))), c.code) << c.name;
}

TEST(ResponsesItemRules, ReasoningStatePrecedesItsItems) {
  const auto messages = list(R"([{"role":"system","content":"s"},{"role":"user","content":"u"},{"role":"assistant"}])");
  // Covers the system and user messages but not the assistant message, because the sealed items
  // begin after these two.
  const std::string prefix = messages_prefix_hash(messages, 2);
  // Items 0 and 1 produced messages 0 and 1; item 2 (a function call) produced message 2.
  const auto items = list(R"([{"role":"user","content":"u"},{"type":"function_call","call_id":"c","name":"f"},{"type":"reasoning"}])");
  // The count at an item's position says how many messages the prefix covers when the sealed items
  // start at that item.
  const std::vector<std::optional<std::size_t>> counts{1, 2, 3};
  // The prefix is taken as a JSON value and not as text, so that a case can pass a number in its
  // place.
  const auto state = [&](std::string_view sealed_items, const json::Value& sealed_prefix) {
    json::Object object{{"prefix", sealed_prefix}, {"items", parse(sealed_items)}};
    return json::Value(std::move(object));
  };
  // The sealed item in another member order is still the same item.
  const json::Value matching = state(R"([{"name":"f","call_id":"c","type":"function_call"}])", json::Value(prefix));
  // The state stands at position 2 and seals one item, so the sealed part starts at 2 - 1 = 1.
  // Item 1 must equal the sealed item, and its count of 2 selects the first two messages, whose
  // hash is the prefix.
  EXPECT_TRUE(reasoning_state_precedes(items, 2, matching, counts, messages));
  // One position earlier the sealed part would start at item 0, a user message, which is not the
  // sealed function call.
  EXPECT_FALSE(reasoning_state_precedes(items, 1, matching, counts, messages)) << "another position";
  EXPECT_FALSE(reasoning_state_precedes(items, 2, state(R"([{"type":"function_call","call_id":"d","name":"f"}])",
                                                        json::Value(prefix)),
                                        counts, messages))
      << "another item";
  EXPECT_FALSE(reasoning_state_precedes(items, 2, state(R"([{"type":"function_call","call_id":"c","name":"f"}])",
                                                        json::Value(7)),
                                        counts, messages))
      << "a prefix that is not text";
  // Position 0 has no items before it, so one sealed item cannot fit; the start must not be worked
  // out as 0 - 1.
  EXPECT_FALSE(reasoning_state_precedes(items, 0, matching, counts, messages)) << "fewer items before than sealed";
  // Item 1 still matches the sealed one, but without its count there is no number of messages to
  // hash, and the answer is no.
  EXPECT_FALSE(reasoning_state_precedes(items, 2, matching, std::vector<std::optional<std::size_t>>{1, std::nullopt, 3},
                                        messages))
      << "no count for the first sealed item";
  // No sealed items: the prefix of what was counted at the position itself.
  EXPECT_TRUE(reasoning_state_precedes(items, 2, state("[]", json::Value(messages_prefix_hash(messages, 3))), counts,
                                       messages));
  // The same empty state with the hash of only two messages fails, because the count at position 2
  // is 3.
  EXPECT_FALSE(reasoning_state_precedes(items, 2, state("[]", json::Value(prefix)), counts, messages));
}

TEST(ResponsesItemRules, StreamOrderSortsStablyByFirstAppearance) {
  json::Array items = parse(R"([{"id":"msg_j"},{"id":"fc_j_0"},{"id":"fc_j_1"}])").get_array();
  // The second list gives the wanted order by id: fc_j_1 stands at 0, msg_j at 1 and fc_j_0 at 2.
  sort_by_stream_order(items, parse(R"(["fc_j_1","msg_j","fc_j_0"])").get_array());
  EXPECT_EQ(json::write_compact(items), R"([{"id":"fc_j_1"},{"id":"msg_j"},{"id":"fc_j_0"}])");
  // Sorting a list that is already in order must leave it as it is.
  sort_by_stream_order(items, parse(R"(["fc_j_1","msg_j","fc_j_0"])").get_array());
  EXPECT_EQ(json::write_compact(items), R"([{"id":"fc_j_1"},{"id":"msg_j"},{"id":"fc_j_0"}])");
  // Items without an id key as null and keep their order among themselves.
  json::Array unnamed = parse(R"([{"id":"b"},{"n":1},{"n":2},{"id":"a"}])").get_array();
  // Ranks come from the first appearance: a is 0, null is 1 and b is 2, and the second null
  // changes nothing. Both items without an id share rank 1, so only a stable sort keeps n 1 before
  // n 2.
  sort_by_stream_order(unnamed, parse(R"(["a",null,"b",null])").get_array());
  EXPECT_EQ(json::write_compact(unnamed), R"([{"id":"a"},{"n":1},{"n":2},{"id":"b"}])");
}

TEST(InputTokensRequest, NarrowsToAResponsesRequest) {
  const struct {
    const char* body;
    const char* result;
  } cases[] = {
      {R"({"model":"m","truncation":"disabled","input":"hi"})", R"({"model":"m","input":"hi","store":false})"},
      {R"({"model":"m","input":"hi"})", R"({"model":"m","input":"hi","store":false})"},
      {R"({"model":"m","truncation":"auto"})", "UNSUPPORTED_TRUNCATION"},
      {R"({"model":"m","truncation":null})", R"({"model":"m","store":false})"},
      {R"({"truncation":"auto","stream":false})", "UNSUPPORTED_PARAMETER"},
      {R"({"model":"m","store":false})", "UNSUPPORTED_PARAMETER"},
      {R"({"model":"m","max_output_tokens":5})", "UNSUPPORTED_PARAMETER"},
      {R"({"model":"m","previous_response_id":null})", "UNSUPPORTED_PARAMETER"},
      {R"({"model":"m","client_metadata":{}})", "UNSUPPORTED_PARAMETER"},
      {R"([])", "INVALID_REQUEST"},
  };
  // The narrowed request loses truncation, which may be absent, null or "disabled", and gets store
  // set to false at its end. The caller may not send store, not even as false, and a refused key
  // counts by its presence, even with null or an empty object as its value. Keys are checked
  // before truncation, so a body with both faults gives UNSUPPORTED_PARAMETER.
  for (const auto& c : cases) {
    auto narrowed = narrow_input_tokens_request(parse(c.body));
    // One column can hold both outcomes, because a narrowed request is written as JSON starting
    // with a brace and an error code never does.
    EXPECT_EQ(narrowed ? json::write_compact(*narrowed) : narrowed.error().code, c.result) << c.body;
  }
}

}  // namespace
}  // namespace tavrin
