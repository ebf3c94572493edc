/*
 * Checks whether a native-capabilities report proves exact token counts for a tested profile, and
 * how small parts of a capability set are projected into output form. Evidence holds inputs that
 * prove the counts as they stand; a test changes some of them, and proves() stores the report in a
 * KnowledgeEntry and asks again. The projection tests call their functions directly on short
 * literals. Numbers are matched by form as well as value, so 4096.0 does not stand in for 4096.
 */
#include "ai-core/capabilities/knowledge_readers.hpp"

#include <gtest/gtest.h>

#include <array>

#include "ai-core/capabilities/capability_projections.hpp"
#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/capabilities/tests/capability_fixtures.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::capabilities {
namespace {

using testing::apply;
using testing::Edit;
using testing::load_fixture;
using testing::parse_json;

// A native-capabilities report proving exact counts for the thinking profile.
constexpr const char* report = R"({
  "adapter": {"id": "local-ai.llama-cpp.chat-completions", "version": "1.0.0", "sha256": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"},
  "conditions": {"contextTokens": 4096},
  "protocolVersion": "1.0.1",
  "sourceManifestSha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "engineManifestSha256": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
  "subject": {"model": "basic", "version": 3, "platform": "linux", "architecture": "x86_64"},
  "testedProfiles": [
    {"id": "tp-plain", "settings": {}},
    {"id": "tp-think", "settings": {"reasoning_effort": "medium", "chat_template_kwargs": {"enable_thinking": true}}}
  ],
  "cases": [
    {"id": "count-0", "profileId": "tp-think", "capability": "tokens.count_exact", "outcome": "failed"},
    {"id": "count-1", "profileId": "tp-think", "capability": "tokens.count_exact", "outcome": "passed",
     "observations": {"comparisons": [
       {"id": "count-1", "expectedPromptTokens": 100, "actualPromptTokens": 100, "reasoningBytesPresentInInput": false},
       {"id": "count-1-call", "expectedPromptTokens": 4096, "actualPromptTokens": 4096, "reasoningBytesPresentInInput": true}]}}
  ]
})";

struct Evidence {
  json::Value root = load_fixture("capability_set.json");
  // The thinking profile has a failed and a passed case, and the unedited report still proves: one
  // cited case that passed is enough. Its second comparison sits exactly at the context of 4096,
  // so the bound is inclusive.
  json::Value document = parse_json(report);
  json::Value assertion = parse_json(
      R"({"caseRefs": [{"evidenceId": "ev-chat", "caseId": "count-0"}, {"evidenceId": "ev-chat", "caseId": "count-1"}]})");
  // The flat form of what the report nests under chat_template_kwargs. Both have to say the same,
  // so a test that changes thinking edits the two together.
  ControlSettings settings{{"reasoning_effort", json::Value("medium")},
                           {"chat_template_kwargs.enable_thinking", json::Value(true)}};
  std::string bytes;  // when set, the report's exact bytes

  // Builds the entry anew from the current fields, then asks about tested profile 1, the thinking
  // one, on the first engine.
  bool proves() const {
    KnowledgeEntry entry;
    entry.root = root;
    entry.cache.references.emplace(std::string(64, '1'), base64_encode(bytes.empty() ? json::write_compact(document) : bytes));
    const auto& tested_profile = root.at("qualifications").at(0).at("testedProfiles").at(1);
    const auto& engine = root.at("engines").at(0);
    return has_exact_count_evidence(assertion.at("caseRefs"), entry, tested_profile, settings, assertion, engine);
  }
};

TEST(KnowledgeReaders, ExactCountEvidence) {
  struct Case {
    const char* what;
    std::vector<Edit> edits;  // "root:" edits the capability set, others the report
    bool proves;
  };
  // Where a count is pushed out of range, expected and actual move together, so that the bound
  // fails and not their equality. Counts run from 1 to the context: 0 and 4097 are refused. A
  // report profile with a setting the tested one lacks is refused as well.
  const Case cases[] = {
      {"the report", {}, true},
      {"context of 0", {{"/conditions/contextTokens", "0"}}, false},
      {"context written 4096.0", {{"/conditions/contextTokens", "4096.0"}}, false},
      {"context as text", {{"/conditions/contextTokens", R"("4096")"}}, false},
      {"a count above the context", {{"/cases/1/observations/comparisons/1/expectedPromptTokens", "4097"},
                                     {"/cases/1/observations/comparisons/1/actualPromptTokens", "4097"}}, false},
      {"a count of zero", {{"/cases/1/observations/comparisons/0/expectedPromptTokens", "0"},
                           {"/cases/1/observations/comparisons/0/actualPromptTokens", "0"}}, false},
      {"actual written 100.0", {{"/cases/1/observations/comparisons/0/actualPromptTokens", "100.0"}}, false},
      {"no comparisons", {{"/cases/1/observations/comparisons", "[]"}}, false},
      {"thinking without reasoning bytes", {{"/cases/1/observations/comparisons/1/reasoningBytesPresentInInput", "false"}}, false},
      {"ids ending in -calls only",
       {{"/cases/1/observations/comparisons/0/id", R"("count-1-calls")"},
        {"/cases/1/observations/comparisons/1/id", R"("count-1-calls")"}},
       false},
      {"cases run under another profile", {{"/cases/1/profileId", R"("tp-plain")"}, {"/cases/0/profileId", R"("tp-plain")"}}, false},
      {"a profile with another template argument",
       {{"/testedProfiles/1/settings/chat_template_kwargs", R"({"enable_thinking": true, "x": 1})"}}, false},
      {"a profile with a sampling setting", {{"/testedProfiles/1/settings/temperature", "0"}}, false},
      {"another protocol version", {{"/protocolVersion", R"("1.0.0")"}}, false},
      {"another engine manifest", {{"/engineManifestSha256", "\"" + std::string(64, 'e') + "\""}}, false},
      {"another model version", {{"/subject/version", "4"}}, false},
      {"another adapter", {{"/adapter/version", R"("1.0.1")"}}, false},
      {"evidence entry of an older protocol", {{"root:/evidence/0/protocol/version", R"("1.0.0")"}}, false},
      {"evidence entry of the image protocol", {{"root:/evidence/0/protocol/id", R"("local-ai.multimodal-count")"}}, false},
      {"the engine without builds", {{"root:/engines/0/builds", "[]"}}, false},
  };
  for (const auto& c : cases) {
    Evidence e;
    for (const auto& edit : c.edits) {
      // The prefix is five characters, so substr(5) of root:/engines/0/builds leaves the pointer
      // /engines/0/builds.
      if (edit.pointer.starts_with("root:")) {
        apply(e.root, {edit.pointer.substr(5), edit.value});
      } else {
        apply(e.document, edit);
      }
    }
    EXPECT_EQ(e.proves(), c.proves) << c.what;
  }
}

TEST(KnowledgeReaders, ThinkingOffNeedsNoReasoningBytes) {
  Evidence e;
  apply(e.document, {"/testedProfiles/1/settings/chat_template_kwargs/enable_thinking", "false"});
  apply(e.document, {"/cases/1/observations/comparisons/1/reasoningBytesPresentInInput", "false"});
  // Has to follow the report's enable_thinking, or the profiles would not match and the test would
  // fail for another reason. With thinking off, comparisons without reasoning bytes do prove the
  // count.
  e.settings["chat_template_kwargs.enable_thinking"] = false;
  EXPECT_TRUE(e.proves());
}

TEST(KnowledgeReaders, EvidenceDocumentSizeLimit) {
  for (const auto& [size, proves] : {std::pair{evidence_document_limit, true}, std::pair{evidence_document_limit + 1, false}}) {
    Evidence e;
    std::string text = json::write_compact(e.document);
    // Takes off the final brace so that another member can follow.
    text.pop_back();
    text += R"(,"pad":")";
    // Two bytes are kept back for the closing quote and brace. If the text with its pad opened has
    // n bytes, size - n - 2 letters plus those two give size. The limit has to exceed the report's
    // own length, as the subtraction is unsigned.
    text.append(size - text.size() - 2, 'x');
    text += "\"}";
    ASSERT_EQ(text.size(), size);
    e.bytes = text;
    EXPECT_EQ(e.proves(), proves) << size;
  }
}

TEST(KnowledgeReaders, NoCaseRefsNoEvidence) {
  Evidence e;
  e.assertion.at("caseRefs") = json::Array();
  EXPECT_FALSE(e.proves());
  // A string in place of the list is no evidence either, even when it names a case that passed.
  e.assertion.at("caseRefs") = "count-1";
  EXPECT_FALSE(e.proves());
}

TEST(KnowledgeReaders, DeclaredLimits) {
  const std::array<RequiredLimit, 3> required{{{"images", "minimum", 1}, {"images", "maximum", 4}, {"concurrency", "maximum", 1}}};
  const auto with = [](const char* limits) { return parse_json(std::string(R"({"limits": )") + limits + "}"); };
  EXPECT_TRUE(assertion_declares_limits({}, with("[]")));
  EXPECT_FALSE(assertion_declares_limits(required, with("[]")));
  // Order does not matter, and a limit that was not required, such as contextTokens, is ignored.
  EXPECT_TRUE(assertion_declares_limits(
      required, with(R"([{"metric": "contextTokens", "relation": "maximum", "value": 8192},
                         {"metric": "images", "relation": "minimum", "value": 1},
                         {"metric": "concurrency", "relation": "maximum", "value": 1},
                         {"metric": "images", "relation": "maximum", "value": 4}])")));
  // All three are present, but 4.0 is not accepted for 4.
  EXPECT_FALSE(assertion_declares_limits(
      required, with(R"([{"metric": "images", "relation": "minimum", "value": 1},
                         {"metric": "concurrency", "relation": "maximum", "value": 1},
                         {"metric": "images", "relation": "maximum", "value": 4.0}])")));
  EXPECT_TRUE(lists_prompt_tokens(parse_json(R"(["totalTokens", "promptTokens"])")));
  // The field name as a bare string is not a list containing it.
  EXPECT_FALSE(lists_prompt_tokens(parse_json(R"("promptTokens")")));
}

TEST(CapabilityProjections, CaseRefsResolveInTheirOwnOrder) {
  // The id 7 is text, so the reference with a numeric 7 below finds nothing. Two cases share the
  // id c, and the first, with n of 1, is the one resolved.
  const auto evidence = parse_json(R"([
    {"id": "7", "cases": [{"id": "c", "n": 1}, {"id": "c", "n": 2}]},
    {"id": "e2", "cases": [{"id": "d"}]},
    {"id": "empty", "cases": []}])");
  auto index = index_by_id(evidence);
  ASSERT_TRUE(index.has_value());
  auto pairs = resolve_case_refs(parse_json(R"([{"evidenceId": "e2", "caseId": "d"}, {"evidenceId": "7", "caseId": "c"}])"), *index);
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 2U);
  // Results follow the references, not the evidence: e2 is listed second there and comes first
  // here.
  EXPECT_EQ(pairs->at(0).evidence->at("id"), "e2");
  EXPECT_EQ(pairs->at(1).evidence_case->at("n"), 1);
  for (const char* refs : {R"([{"evidenceId": 7, "caseId": "c"}])", R"([{"evidenceId": "empty", "caseId": "c"}])",
                           R"([{"evidenceId": "e2", "caseId": "c"}])", R"([{"evidenceId": "e2", "caseId": "d"}, {"evidenceId": "x"}])"}) {
    // One unresolved reference fails the whole call: in the last row the first pair is good and
    // the result is still an error.
    EXPECT_EQ(resolve_case_refs(parse_json(refs), *index).error(), invalid_capability_knowledge()) << refs;
  }
}

TEST(CapabilityProjections, LimitsSettingsAndStates) {
  // The output has a fixed member order, a missing relation becomes null, and evidenceIds is
  // dropped.
  EXPECT_EQ(json::write_compact(project_limit(parse_json(R"([{"value": 3, "metric": "images", "evidenceIds": ["e"]}])"))),
            R"([{"metric":"images","relation":null,"value":3}])");
  const auto controls_list = parse_json(R"([{"id": "ctl", "parameter": "reasoning_effort"}])");
  const auto controls = index_by_id(controls_list);
  // controlId is looked up in the index and replaced by that control's parameter name.
  EXPECT_EQ(json::write_compact(project_setting(parse_json(R"([{"controlId": "ctl", "value": "low"}])"), *controls)),
            R"([{"parameter":"reasoning_effort","value":"low"}])");
  const std::array<std::string_view, 4> names{"text", "vision", "json_schema", "tools"};
  // The order follows names, not the source. A null state is copied as it is, while the absent
  // json_schema becomes unknown.
  EXPECT_EQ(json::write_compact(copy_capability_states(
                parse_json(R"({"capabilities": {"tools": "supported", "text": "supported", "vision": null}})"), names)),
            R"({"text":"supported","vision":null,"json_schema":"unknown","tools":"supported"})");
  EXPECT_EQ(json::write_compact(copy_capability_states(parse_json("{}"), names)),
            R"({"text":"unknown","vision":"unknown","json_schema":"unknown","tools":"unknown"})");
}

}  // namespace
}  // namespace tavrin::capabilities
