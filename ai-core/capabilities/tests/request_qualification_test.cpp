/*
 * Exercises the decision whether a request stays inside what a model was tested for: the
 * acceptance or error code, the check of an assertion's limits, the ids of the qualifying
 * assertions and evidence, and exact token counting. Most cases parse the shared profile document
 * into a fresh target, build a request from a text fragment and compare the outcome. Tests that
 * need other knowledge edit their own parsed copy, so no state passes from one test to the next.
 * Each table prints a label with a failing row, because many rows share one expectation line.
 */
#include "ai-core/capabilities/request_qualification.hpp"

#include <gtest/gtest.h>

#include "ai-core/capabilities/exact_token_count.hpp"
#include "ai-core/capabilities/tests/capability_fixtures.hpp"
#include "ai-core/engine/engine_body.hpp"

namespace tavrin::capabilities {
namespace {

using testing::parse_json;

// Profiles as the effective capability build makes them.
constexpr const char* document = R"({
  "knowledge_status": "active",
  "profiles": [
    {"domain": "text", "settings": {"reasoning_effort": "none"}, "omission": "tested",
     "capabilities": {"text": "supported", "reasoning": "supported", "tools.single": "supported"},
     "assertions": [
       {"capability": "text", "state": "supported", "declared_state": "supported", "limits": [], "id": "a-text",
        "case_refs": [{"evidenceId": "ev-b", "caseId": "c1"}]},
       {"capability": "reasoning", "state": "supported", "declared_state": "supported", "limits": [], "id": "a-reason",
        "case_refs": [{"evidenceId": "ev-b", "caseId": "c2"}]},
       {"capability": "tools.single", "state": "supported", "declared_state": "supported", "limits": [], "id": "B-tools",
        "case_refs": [{"evidenceId": "ev-a", "caseId": "c3"}]}]},
    {"domain": "text",
     "settings": {"reasoning_effort": "medium", "chat_template_kwargs.enable_thinking": true, "reasoning_budget_tokens": 2048},
     "omission": "tested",
     "capabilities": {"reasoning": "supported", "vision": "supported"},
     "assertions": [
       {"capability": "vision", "state": "supported", "declared_state": "supported", "limits": [], "id": "a-vision",
        "case_refs": [{"evidenceId": "ev-v", "caseId": "c4"}]}]},
    {"domain": "text", "settings": {}, "omission": "tested",
     "capabilities": {"text": "supported", "tokens.count_exact": "supported"},
     "assertions": [
       {"capability": "text", "state": "supported", "declared_state": "supported", "limits": [], "id": "a-text",
        "case_refs": [{"evidenceId": "ev-b", "caseId": "c1"}]},
       {"capability": "tokens.count_exact", "state": "supported", "declared_state": "supported", "limits": [],
        "id": "a-count-text", "case_refs": [{"evidenceId": "ev-c", "caseId": "c5"}]},
       {"capability": "vision", "state": "unsupported", "declared_state": "unsupported", "id": "a-no-vision",
        "limits": [{"metric": "images", "relation": "minimum", "value": 2}], "case_refs": []}]},
    {"domain": "images", "settings": {}, "omission": "tested",
     "capabilities": {"tokens.count_exact": "supported"},
     "assertions": [
       {"capability": "tokens.count_exact", "state": "supported", "declared_state": "supported", "id": "a-count-images",
        "limits": [{"metric": "images", "relation": "maximum", "value": 4}], "case_refs": [{"evidenceId": "ev-i", "caseId": "c6"}]}]}
  ],
  "assertion_ids": ["everything"],
  "evidence_ids": ["everything"]
})";

// A null `doc` leaves the optional empty, which stands for a target without any qualification
// knowledge and not for one with an empty document. The context of 8192 is the number that
// contextTokens limits are compared with when a check goes through the target.
InferenceTarget target_with(const char* doc) {
  InferenceTarget target;
  target.profile.context = 8192;
  if (doc != nullptr) target.qualification = parse_json(doc);
  return target;
}

// Returns an object that is still open: the messages array is closed but the final brace is
// missing, so that request_with can append further members. The result does not parse on its own.
std::string images(int count) {
  std::string parts;
  for (int i = 0; i < count; ++i) {
    // Each part starts with a comma because the text part always comes first in the content array;
    // with a count of 0 the array stays valid.
    parts += R"(,{"type": "image_url", "image_url": {"url": "data:image/png;base64,AA=="}})";
  }
  return R"({"messages": [{"role": "user", "content": [{"type": "text", "text": "hi"})" + parts + "]}]";
}

// Closes the object that images() leaves open. `members` is raw JSON without outer braces or a
// leading comma; the comma is added only when there is something to append, since `, }` would not
// parse.
std::string request_with(const std::string& members, int image_count = 0) {
  return images(image_count) + (members.empty() ? "" : ", " + members) + "}";
}

using testing::verdict;

// Tells two refusals apart: the scope code when no profile vouches for a needed capability, and
// the unavailable code when an unsupported assertion covers the request.
TEST(RequestQualification, RefusesWhatNoProfileQualifies) {
  const std::string scope = "CAPABILITY_SCOPE_UNQUALIFIED (400)";
  const std::string unavailable = "CAPABILITY_UNAVAILABLE (400)";
  struct Case {
    const char* what;
    std::string request;
    std::string verdict;
  };
  // The image rows turn on one limit. The profile without settings calls vision unsupported from 2
  // images up, so 1 image escapes it and is carried by the vision support of the "medium" profile,
  // while 2 images meet it and are refused. For tools, one tool definition counts as single use
  // only together with `parallel_tool_calls: false`; without that member the request needs more
  // than `tools.single`. The last row breaks two rules at once and pins that the response format
  // is judged before the images.
  const Case cases[] = {
      {"plain text", request_with(""), "accepted"},
      {"an effort no profile has", request_with(R"("reasoning_effort": "high")"), scope},
      {"an effort a profile qualifies", request_with(R"("reasoning_effort": "none")"), "accepted"},
      {"vision from a profile of another effort", request_with("", 1), "accepted"},
      {"images the unsupported assertion covers", request_with("", 2), unavailable},
      {"a single tool", request_with(R"("reasoning_effort": "none", "tools": [{}], "parallel_tool_calls": false)"),
       "accepted"},
      {"several tools", request_with(R"("reasoning_effort": "none", "tools": [{}])"), scope},
      {"an empty tool list", request_with(R"("tools": [])"), "accepted"},
      {"text response format", request_with(R"("response_format": {"type": "text"})"), "accepted"},
      {"json schema response format", request_with(R"("response_format": {"type": "json_schema"})"), scope},
      {"a plain stream", request_with(R"("stream": true)"), "accepted"},
      {"a Responses stream", request_with(R"("stream": true, "_tavrin_responses": {})"), scope},
      {"reasoning replayed", R"({"messages": [{"role": "assistant", "content": "x", "reasoning_content": "y"}]})", scope},
      {"unqualified format first, then covered images", request_with(R"("response_format": {"type": "json_schema"})", 2),
       scope},
  };
  const InferenceTarget target = target_with(document);
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(check_request_capabilities(target, parse_json(c.request))), c.verdict) << c.what;
  }
}

// Uses the plain text request that is accepted under active knowledge, so the status alone must
// cause the refusal.
TEST(RequestQualification, WithdrawnKnowledgeRefusesEverything) {
  auto target = target_with(document);
  target.qualification->at("knowledge_status") = "withdrawn";
  EXPECT_EQ(verdict(check_request_capabilities(target, parse_json(request_with("")))),
            "CAPABILITY_QUALIFICATION_WITHDRAWN (409)");
  // Without a document there is nothing to refuse by: the tools request passes here, although the
  // shared document has no profile that would qualify it.
  EXPECT_EQ(verdict(check_request_capabilities(target_with(nullptr), parse_json(request_with(R"("tools": [{}])")))),
            "accepted");
}

// Profile 0 supports single tools for effort "none", and the added profile denies them for the
// same effort from 4096 context tokens up. With the target's 8192 the denial holds and wins over
// the support.
TEST(RequestQualification, UnsupportedAssertionBeatsAnotherProfilesSupport) {
  auto target = target_with(document);
  auto& profiles = target.qualification->at("profiles").get_array();
  // A second "none" profile that knows tools fail beyond a context size.
  json::Value refusing = profiles[0];
  // The copy keeps the settings of profile 0, so both match the same request; only the
  // capabilities and assertions are replaced.
  refusing.at("capabilities") = parse_json(R"({"tools.single": "unsupported"})");
  refusing.at("assertions") = parse_json(
      R"([{"capability": "tools.single", "state": "unsupported", "declared_state": "unsupported", "id": "a-t",
           "limits": [{"metric": "contextTokens", "relation": "minimum", "value": 4096}], "case_refs": []}])");
  profiles.push_back(refusing);
  const auto tools = request_with(R"("reasoning_effort": "none", "tools": [{}], "parallel_tool_calls": false)");
  EXPECT_EQ(verdict(check_request_capabilities(target, parse_json(tools))), "CAPABILITY_UNAVAILABLE (400)");
  // While the server still fits the context, the context limit cannot decide.
  const auto fitting = request_with(
      R"("reasoning_effort": "none", "tools": [{}], "parallel_tool_calls": false, "_tavrin_responses": {"auto_context": true})");
  EXPECT_EQ(verdict(check_request_capabilities(target, parse_json(fitting))), "accepted");
  // 2048 is below the minimum of 4096, so the denial no longer applies and the support of profile
  // 0 decides again for the very same request.
  target.profile.context = 2048;
  EXPECT_EQ(verdict(check_request_capabilities(target, parse_json(tools))), "accepted");
}

// Calls the limit check directly with a context of 8192, so each row isolates how one metric is
// measured and compared. An assertion holds only if all its limits do, and an empty list holds.
TEST(RequestQualification, LimitsMeasureTheRequest) {
  struct Case {
    const char* limits;
    std::string request;
    bool holds;
  };
  // A limit that cannot be evaluated does not hold: that covers the metric `toolCalls`, a negative
  // value and the non-integer 1.0, even though the request has 0 images and would be under a
  // maximum of 1. A request that names no output size counts as 1024 tokens, hence true at 1024
  // and false at 1023. When both size members are given, `max_completion_tokens` wins, so 200 is
  // measured and not 300. Bounds are inclusive, as the context of 8192 against a minimum of 8192
  // shows.
  const Case cases[] = {
      {"[]", request_with(""), true},
      {R"([{"metric": "toolCalls", "relation": "maximum", "value": 1}])", request_with(""), false},
      {R"([{"metric": "images", "relation": "maximum", "value": -1}])", request_with(""), false},
      {R"([{"metric": "images", "relation": "maximum", "value": 1.0}])", request_with(""), false},
      {R"([{"metric": "outputTokens", "relation": "maximum", "value": 1024}])", request_with(""), true},
      {R"([{"metric": "outputTokens", "relation": "maximum", "value": 1023}])", request_with(""), false},
      {R"([{"metric": "outputTokens", "relation": "maximum", "value": 200}])",
       request_with(R"("max_completion_tokens": 200, "max_tokens": 300)"), true},
      {R"([{"metric": "outputTokens", "relation": "minimum", "value": 300}])",
       request_with(R"("max_completion_tokens": 200, "max_tokens": 300)"), false},
      {R"([{"metric": "concurrency", "relation": "maximum", "value": 1}, {"metric": "contextTokens", "relation": "minimum", "value": 8192}])",
       request_with(""), true},
  };
  for (const auto& c : cases) {
    // The wrapper holds nothing but `limits`, so the check must not depend on an assertion's other
    // members.
    const auto assertion = parse_json(std::string(R"({"limits": )") + c.limits + "}");
    EXPECT_EQ(assertion_limits_hold(assertion, 8192, parse_json(c.request)), c.holds) << c.limits;
  }
}

// Checks that the placeholder lists of "everything" are replaced by the ids that apply to the
// request at hand, sorted and without duplicates.
TEST(RequestQualification, IdsNameWhatQualifiesTheRequest) {
  struct Case {
    const char* what;
    std::string request;
    const char* assertion_ids;
    const char* evidence_ids;
  };
  // The expected order is by bytes, which puts "B-tools" before "a-reason". In the same row two
  // assertions cite `ev-b`, yet it appears once. The unsupported `a-no-vision` is never listed.
  // With an image, the counting assertion comes from the images profile, so `a-count-images` takes
  // the place of `a-count-text`, and `a-vision` is taken from the "medium" profile although the
  // request names no effort.
  const Case cases[] = {
      {"plain text: the profile without settings", request_with(""), R"(["a-count-text","a-text"])", R"(["ev-b","ev-c"])"},
      {"effort none with tools", request_with(R"("reasoning_effort": "none", "tools": [{}])"),
       R"(["B-tools","a-reason","a-text"])", R"(["ev-a","ev-b"])"},
      {"images: vision anywhere, the image count profile", request_with("", 1),
       R"(["a-count-images","a-text","a-vision"])", R"(["ev-b","ev-i","ev-v"])"},
  };
  for (const auto& c : cases) {
    // The call rewrites the document inside the target, so every row needs a fresh one.
    auto target = target_with(document);
    request_qualification_ids(target, parse_json(c.request));
    EXPECT_EQ(json::write_compact(target.qualification->at("assertion_ids")), c.assertion_ids) << c.what;
    EXPECT_EQ(json::write_compact(target.qualification->at("evidence_ids")), c.evidence_ids) << c.what;
  }
  // A target without a document must stay without one; the call may not create an empty document
  // to hold the ids.
  InferenceTarget none = target_with(nullptr);
  request_qualification_ids(none, parse_json(request_with("")));
  EXPECT_FALSE(none.qualification.has_value());
}

// An exact count needs a profile that was tested with the request's own configuration, except that
// a target without a document is taken to count exactly.
TEST(ExactTokenCount, OnlyTestedConfigurationsCountExactly) {
  struct Case {
    const char* what;
    const char* doc;
    std::string request;
    bool exact;
  };
  // An empty `chat_template_kwargs` counts as no setting and still matches the profile without
  // settings, while `enable_thinking` matches none. The images profile limits its count to at most
  // 4 images, so 4 pass and 5 fail.
  const Case cases[] = {
      {"no document, text", nullptr, request_with(""), true},
      {"no document, images", nullptr, request_with("", 1), true},
      {"text without effort", document, request_with(""), true},
      {"thinking switched without effort", document, request_with(R"("chat_template_kwargs": {"enable_thinking": false})"),
       false},
      {"empty template arguments", document, request_with(R"("chat_template_kwargs": {})"), true},
      {"an effort whose profile counts nothing", document, request_with(R"("reasoning_effort": "none")"), false},
      {"four images", document, request_with("", 4), true},
      {"five images", document, request_with("", 5), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exact_token_count_qualified(target_with(c.doc), parse_json(c.request)), c.exact) << c.what;
  }
}

// Marks all profiles as not tested for omission: the text count stays exact, whereas the count
// with one image is lost.
TEST(ExactTokenCount, OmissionMattersOnlyForImages) {
  auto target = target_with(document);
  // Iterates by reference; a copy would leave the target unchanged and the image expectation below
  // would fail.
  for (auto& profile : target.qualification->at("profiles").get_array()) profile.at("omission") = "not-tested";
  EXPECT_TRUE(exact_token_count_qualified(target, parse_json(request_with(""))));
  EXPECT_FALSE(exact_token_count_qualified(target, parse_json(request_with("", 1))));
}

// The request names only the effort, and the "medium" text profile adds the thinking switch and
// the budget of 2048. The image profile must match that completed set, not the request as written.
TEST(ExactTokenCount, ImageProfileNeedsTheControlsTheEngineReceives) {
  auto target = target_with(document);
  auto& profiles = target.qualification->at("profiles").get_array();
  // An image profile tested with effort "medium" and its text profile's controls.
  json::Value medium_images = profiles[3];
  // Copying the settings keeps both profiles identical in their controls, which is the condition
  // under test.
  medium_images.at("settings") = profiles[1].at("settings");
  profiles.push_back(medium_images);
  const auto medium = parse_json(request_with(R"("reasoning_effort": "medium")", 1));
  EXPECT_TRUE(exact_token_count_qualified(target, medium));
  // Without the text profile the engine gets the request's own controls.
  profiles.erase(profiles.begin() + 1);
  // Now only the effort reaches the engine, while the image profile was tested with three
  // controls, so they no longer match.
  EXPECT_FALSE(exact_token_count_qualified(target, medium));
}

// The request gives an effort alone; the body must also carry the two other controls of the
// matching profile.
TEST(ExactTokenCount, EngineBodyCarriesTheTextProfilesControls) {
  const auto target = target_with(document);
  const auto body = build_engine_body_with_profile(target, parse_json(request_with(R"("reasoning_effort": "medium")")));
  // Compared as compact text, so the order of the controls is fixed as well as their values.
  EXPECT_EQ(json::write_compact(body_reasoning_controls(body)),
            R"({"reasoning_effort":"medium","reasoning_budget_tokens":2048,"chat_template_kwargs.enable_thinking":true})");
  // The request sets no output size, so the default of 1024 is written out.
  EXPECT_EQ(body.at("max_tokens"), 1024);
}

}  // namespace
}  // namespace tavrin::capabilities
