/*
 * Checks how a client's request becomes the body sent to the engine, first from the request alone
 * and then with the reasoning controls of the target's qualification document. Bodies are compared
 * as compact text, so the place of each member counts as well as its value. Those places follow
 * from the JSON object's erase, which has a test of its own ahead of the two tables.
 */
#include "ai-core/engine/engine_body.hpp"

#include <gtest/gtest.h>

#include "ai-core/tests/test_helpers.hpp"

namespace tavrin {
namespace {

using test_helpers::parse;
std::string compact(const json::Value& value) { return json::write_compact(value); }

TEST(ObjectErase, MovesTheLastMemberIntoTheGap) {
  // The body's member order rests on this behaviour of the JSON object.
  json::Value value = parse(R"({"a":1,"b":2,"c":3,"d":4})");
  value.get_object().erase("b");
  EXPECT_EQ(compact(value), R"({"a":1,"d":4,"c":3})");
}

// max_completion_tokens is removed and max_tokens added at the end: in model,
// max_completion_tokens, stream, the last member fills the gap and the result is model, stream,
// max_tokens. A reasoning_effort replaces the whole of chat_template_kwargs, so "x":1 is lost, but
// the member keeps its place. Without an effort, chat_template_kwargs passes through unchanged.
TEST(EngineRequestBody, Table) {
  const struct {
    const char* request;
    const char* body;
  } cases[] = {
      // Untouched members keep their order.
      {R"({"model":"m","messages":[],"stream":true})", R"({"model":"m","messages":[],"stream":true})"},
      // A removed first member gives its place to the last one.
      {R"({"context_window":4096,"model":"m","messages":[],"stream":true})",
       R"({"stream":true,"model":"m","messages":[]})"},
      {R"({"model":"m","_tavrin_responses":{"auto_context":true},"messages":[],"temperature":0.5})",
       R"({"model":"m","temperature":0.5,"messages":[]})"},
      {R"({"model":"m","max_completion_tokens":100,"stream":false})",
       R"({"model":"m","stream":false,"max_tokens":100})"},
      {R"({"max_completion_tokens":null,"model":"m"})", R"({"model":"m","max_tokens":null})"},
      {R"({"model":"m","reasoning_effort":"none"})",
       R"({"model":"m","reasoning_effort":"none","chat_template_kwargs":{"enable_thinking":false}})"},
      {R"({"model":"m","reasoning_effort":"low"})",
       R"({"model":"m","reasoning_effort":"low","chat_template_kwargs":{"enable_thinking":true}})"},
      {R"({"reasoning_effort":"max","chat_template_kwargs":{"x":1},"model":"m"})",
       R"({"reasoning_effort":"max","chat_template_kwargs":{"enable_thinking":true},"model":"m"})"},
      {R"({"model":"m","chat_template_kwargs":{"enable_thinking":false,"x":1}})",
       R"({"model":"m","chat_template_kwargs":{"enable_thinking":false,"x":1}})"},
      {R"([1,2])", R"([1,2])"},
  };
  for (const auto& c : cases) {
    const json::Value request = parse(c.request);
    EXPECT_EQ(compact(build_engine_request_body(request)), c.body) << c.request;
    // Compared with a fresh parse, so a builder that worked on the caller's value would show even
    // by a changed order.
    EXPECT_EQ(compact(request), compact(parse(c.request))) << "request unchanged";
  }
}

// Without a document the qualification keeps its default value.
InferenceTarget with_document(std::optional<std::string_view> document) {
  InferenceTarget target;
  if (document) target.qualification = parse(*document);
  return target;
}

// Holds decoys around the match for "medium": the images profile before it has a budget of 1 and
// the later text profile one of 9, so a budget of 2048 proves the right choice. The temperature
// and top_k settings must not reach the body.
constexpr std::string_view profiles_document = R"({"profiles":[
  {"domain":"images","settings":{"reasoning_effort":"medium","reasoning_budget_tokens":1}},
  {"domain":"text","settings":{"reasoning_effort":"low","temperature":0.1}},
  {"domain":"text","settings":{"reasoning_effort":"medium","chat_template_kwargs.enable_thinking":true,
                               "reasoning_budget_tokens":2048,"top_k":40}},
  {"domain":"text","settings":{"reasoning_effort":"medium","reasoning_budget_tokens":9}}]})";

// max_tokens becomes 1024 when the request gives no limit under either name. A matching profile
// first removes the thinking switch made from the request, then adds its own controls. In the last
// case that removal moves max_tokens to the front, and the dotted setting
// chat_template_kwargs.enable_thinking returns at the end as a nested object.
TEST(EngineBodyWithProfile, Table) {
  const struct {
    std::optional<std::string_view> document;
    const char* request;
    const char* body;
  } cases[] = {
      {std::nullopt, R"({"model":"m"})", R"({"model":"m","max_tokens":1024})"},
      {std::nullopt, R"({"model":"m","max_completion_tokens":50})", R"({"model":"m","max_tokens":50})"},
      {std::nullopt, R"({"max_tokens":7,"reasoning_effort":"medium"})",
       R"({"max_tokens":7,"reasoning_effort":"medium","chat_template_kwargs":{"enable_thinking":true}})"},
      // The first text profile of the same effort replaces the thinking switch.
      {profiles_document, R"({"max_tokens":7,"reasoning_effort":"medium"})",
       R"({"max_tokens":7,"reasoning_effort":"medium","chat_template_kwargs":{"enable_thinking":true},)"
       R"("reasoning_budget_tokens":2048})"},
      // A profile without the switch drops the one made from the request; others are no controls.
      {profiles_document, R"({"max_tokens":7,"reasoning_effort":"low"})",
       R"({"max_tokens":7,"reasoning_effort":"low"})"},
      // No matching text profile: the body made from the request.
      {profiles_document, R"({"max_tokens":7,"reasoning_effort":"high"})",
       R"({"max_tokens":7,"reasoning_effort":"high","chat_template_kwargs":{"enable_thinking":true}})"},
      {R"({"profiles":[{"domain":"images","settings":{"reasoning_effort":"medium"}}]})",
       R"({"max_tokens":7,"reasoning_effort":"medium"})",
       R"({"max_tokens":7,"reasoning_effort":"medium","chat_template_kwargs":{"enable_thinking":true}})"},
      // Without an effort nothing is applied.
      {profiles_document, R"({"max_tokens":7})", R"({"max_tokens":7})"},
      {R"({"profiles":"none"})", R"({"max_tokens":7,"reasoning_effort":"low"})",
       R"({"max_tokens":7,"reasoning_effort":"low","chat_template_kwargs":{"enable_thinking":true}})"},
      // A profile without a domain is a text profile; the gap of the removed switch is filled.
      {R"({"profiles":[{"settings":{"reasoning_effort":"low","chat_template_kwargs.enable_thinking":false}}]})",
       R"({"chat_template_kwargs":{},"reasoning_effort":"low","model":"m","max_tokens":3})",
       R"({"max_tokens":3,"reasoning_effort":"low","model":"m","chat_template_kwargs":{"enable_thinking":false}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compact(build_engine_body_with_profile(with_document(c.document), parse(c.request))), c.body)
        << c.request;
}

}  // namespace
}  // namespace tavrin
