/*
 * Tests capability sets at two levels: the embedded JSON schema, which judges the form of the set
 * alone, and validate_capability_set, which also compares the set with its model and engine
 * manifests. Most tests load the three fixtures into a Documents object, make small edits and
 * compare the outcome with the expected one. The rule cases first confirm that the edited set
 * still meets the schema, so a refusal can be put down to a rule. The last tests cover claims
 * across two qualifications and two helper functions.
 */
#include "ai-core/capabilities/capability_set_validation.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ai-core/capabilities/capability_set_schema.hpp"
#include "ai-core/capabilities/tests/capability_fixtures.hpp"

namespace tavrin::capabilities {
namespace {

using testing::apply;
using testing::Edit;
using testing::load_fixture;
using testing::parse_json;

// The key under which validate() files the engine manifest. The set is refused when no manifest is
// supplied, as EngineManifestMustBeSupplied shows.
const std::string engine_digest(64, 'd');

// Loads all three fixtures anew for each object, so a test can edit them freely without affecting
// the next case.
struct Documents {
  json::Value set = load_fixture("capability_set.json");
  json::Value model = load_fixture("model_manifest.json");
  json::Value engine = load_fixture("engine_manifest.json");

  // "model:" and "engine:" address the manifests, anything else the set.
  void edit(const Edit& e) {
    // The prefix is cut off before the pointer is used: "model:/version" edits "/version" in the
    // model manifest.
    if (e.pointer.starts_with("model:")) {
      apply(model, {e.pointer.substr(6), e.value});
    } else if (e.pointer.starts_with("engine:")) {
      // Seven characters are the length of "engine:", so "engine:/archive/sha256" becomes
      // "/archive/sha256".
      apply(engine, {e.pointer.substr(7), e.value});
    } else {
      apply(set, e);
    }
  }

  // Builds the manifest map on each call, so edits to the engine manifest made up to that point
  // are seen.
  Result<void> validate() const {
    EngineManifests manifests;
    manifests.emplace(engine_digest, engine);
    return validate_capability_set(set, model, manifests);
  }
};

using testing::verdict;

// The code and status as verdict() prints them. It tells that a rule refused the set but not which
// one, so a case should break a single rule.
const std::string refused = "INVALID_CAPABILITY_KNOWLEDGE (400)";

// Compares the schema's id, its dialect and the number of its definitions, not the whole text.
// Adding or removing a definition means changing the count here.
TEST(CapabilitySetSchema, EmbeddedSchemaIsTheContractsDocument) {
  const auto schema = parse_json(capability_set_schema_text());
  EXPECT_EQ(schema.at("$id"), "urn:keldo:proposal:task-607:capability-set:1");
  EXPECT_EQ(schema.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema.at("$defs").get_object().size(), 10U);
}

struct SchemaCase {
  const char* what;
  std::vector<Edit> edits;
  bool valid;
};

// Runs the schema alone, so what it accepts may still be refused by a rule. A "previous" added to
// the fixture passes here, for instance, while the rules also look at the revision and the reason
// for the change.
TEST(CapabilitySetSchema, MembersAndForms) {
  // Made of valid hexadecimal digits in the usual length, so that only the letter case can be the
  // ground for refusal.
  const std::string digest_upper(64, 'B');
  // Edits run in the order written. The case with two components removes index 3 before index 2,
  // because removing 2 first would move the last component down and leave nothing at 3. The two
  // issuedAt cases mark the length bound: 20 characters up to the point, 19 digits and the Z make
  // 40, and one more digit makes 41.
  const SchemaCase cases[] = {
      {"the fixture", {}, true},
      {"a required capability", {{"/requiredCapabilities", R"(["x"])"}}, false},
      {"two components", {{"/components/3", std::nullopt}, {"/components/2", std::nullopt}}, false},
      {"previous absent", {{"/previous", std::nullopt}}, false},
      {"previous without sha256", {{"/previous", R"({"revision": 1})"}}, false},
      {"previous complete", {{"/previous", R"({"revision": 1, "sha256": ")" + std::string(64, 'a') + R"("})"}}, true},
      {"inventory entry without path", {{"/components/0/source/path", std::nullopt}}, false},
      {"another source kind", {{"/components/0/source/kind", R"("download")"}}, false},
      {"unlisted members",
       {{"/extra", "1"}, {"/subject/manifest/extra", "null"}, {"/evidence/0/cases/0/extra", R"({"a": 1})"}},
       true},
      {"upper-case digest", {{"/components/0/source/sha256", "\"" + digest_upper + "\""}}, false},
      {"issuedAt not RFC 3339", {{"/issuedAt", R"("2026-03-01 12:00:00Z")"}}, false},
      {"issuedAt of 41 characters", {{"/issuedAt", R"("2026-03-01T12:00:00.00000000000000000000Z")"}}, false},
      {"issuedAt of 40 characters", {{"/issuedAt", R"("2026-03-01T12:00:00.0000000000000000000Z")"}}, true},
      {"http URL", {{"/subject/manifest/url", R"("http://keldo.example/a")"}}, false},
      {"URL with a space", {{"/subject/manifest/url", R"("https://keldo.example/a b")"}}, false},
      {"signature not base64", {{"/subject/manifest/signature", R"("!!not base64!!")"}}, true},
      {"revision written 3.0", {{"/revision", "3.0"}}, true},
      {"revision 2^53", {{"/revision", "9007199254740992"}}, false},
      {"no token accounting", {{"/qualifications/0/assertions/3/tokenAccounting", std::nullopt}}, true},
      {"token accounting without its limit",
       {{"/qualifications/0/assertions/3/tokenAccounting/aggregateLimitTokens", std::nullopt}},
       false},
      {"repeated component id in a list", {{"/qualifications/0/componentIds/1", R"("weights")"}}, false},
  };
  for (const auto& c : cases) {
    Documents docs;
    for (const auto& e : c.edits) docs.edit(e);
    // Only the set is passed on; the manifests take no part in this test.
    EXPECT_EQ(capability_set_validator().validate(docs.set), c.valid) << c.what;
  }
}

// Tests both sides of the upper bound: 32 components are valid and 33 are not.
TEST(CapabilitySetSchema, ComponentCountBounds) {
  for (const auto& [count, valid] : {std::pair{32, true}, std::pair{33, false}}) {
    Documents docs;
    auto& components = docs.set.at("components").get_array();
    while (components.size() < static_cast<std::size_t>(count)) {
      // A copy by value is needed, since push_back can move the array's elements while a reference
      // to the first is still held.
      json::Value copy = components[0];
      // The id comes from the current size, so each added component gets its own: with four
      // present the next is "weights-4".
      copy.at("id") = "weights-" + std::to_string(components.size());
      components.push_back(copy);
    }
    EXPECT_EQ(capability_set_validator().validate(docs.set), valid) << count;
  }
}

// The expected verdict is a text and not a flag, because a case can be refused with different
// codes.
struct RuleCase {
  const char* what;
  std::vector<Edit> edits;
  std::string verdict;
};

// Covers rules the schema does not express, such as agreement between documents, references
// between ids and allowed combinations of status and outcome. Where a rule has a boundary, cases
// on both sides mark it: a minimum of 5 over a maximum of 4 is refused, while 4 and 4 are
// accepted.
TEST(CapabilitySetValidation, ContractRules) {
  // Pointer prefix of the first qualification, to which most cases on controls, profiles and
  // assertions append their path.
  const auto q = std::string("/qualifications/0");
  // Some cases edit two documents together to keep them in agreement, so that one rule is left to
  // break: a changed container path is also changed in the model manifest. Mode 511 is octal 777,
  // refused for linux but not read for windows. A malformed archive digest in the engine manifest
  // gives status 503, while a well-formed digest of another archive gives the usual refusal. The
  // two refused cases before the proper second revision each leave out one of its edits, the
  // reason or the revision.
  const RuleCase cases[] = {
      {"the fixture", {}, "accepted"},
      {"issuedAt with an offset", {{"/issuedAt", R"("2026-03-01T12:00:00+00:00")"}}, refused},
      {"issuedAt with a lower-case z", {{"/issuedAt", R"("2026-03-01T12:00:00z")"}}, refused},
      {"required capability in a case", {{"/evidence/0/cases/0/requiredCapabilities", R"(["x"])"}}, refused},
      {"empty required capabilities in a case", {{"/evidence/0/cases/0/requiredCapabilities", "[]"}}, "accepted"},
      {"root backend", {{"/backend", "null"}}, refused},
      {"subject backend", {{"/subject/backend", R"("cpu")"}}, refused},
      {"repeated component id", {{"/components/3/id", R"("weights")"}}, refused},
      {"case id repeated in another evidence", {{"/evidence/2/cases/0/id", R"("case-text")"}}, "accepted"},
      {"no tokenizer", {{"/components/2/role", R"("projector")"}}, refused},
      {"tokenizer from the chat template", {{"/components/2/source/selector", R"("tokenizer.chat_template")"}}, refused},
      {"container named in capitals",
       {{"/components/0/source/path", R"("model/weights.GGUF")"}, {"model:/artifacts/0/path", R"("model/weights.GGUF")"}},
       refused},
      {"projector from metadata",
       {{"/components/3/source",
         R"({"kind": "gguf-metadata", "containerComponentId": "weights", "selector": "tokenizer.ggml", "extractionEvidenceId": "ev-extract"})"}},
       refused},
      {"unsafe inventory path",
       {{"/components/0/source/path", R"("model/con.gguf")"}, {"model:/artifacts/0/path", R"("model/con.gguf")"}},
       refused},
      {"another model version", {{"model:/version", "4"}}, refused},
      {"context length written 8192.0", {{"model:/llm/contextLength", "8192.0"}}, refused},
      {"file not in the model manifest", {{"model:/artifacts/0/sizeBytes", "1001"}}, refused},
      {"model-fact evidence unknown", {{"/modelFacts/evidenceIds/0", R"("ev-none")"}}, refused},
      {"malformed engine archive digest", {{"engine:/archive/sha256", R"("sha256:xyz")"}}, "INVALID_KELDO_CATALOG (503)"},
      {"engine archive digest of another archive", {{"engine:/archive/sha256", "\"" + std::string(64, 'f') + "\""}}, refused},
      {"engine not qualified", {{"engine:/qualification/status", R"("pending")"}}, refused},
      {"engine upstream commit", {{"engine:/upstream/commit", R"("def456")"}}, refused},
      {"linux artifact of mode 777", {{"engine:/artifacts/0/mode", "511"}}, refused},
      {"linux artifact without mode", {{"engine:/artifacts/0/mode", std::nullopt}}, refused},
      {"windows artifact modes unread",
       {{"engine:/identity/platform", R"("windows")"}, {"/engines/0/builds/0/platform", R"("windows")"},
        {"engine:/artifacts/0/mode", "511"}},
       "accepted"},
      {"passed case with a failure kind", {{"/evidence/0/cases/0/failureKind", R"("harness")"}}, refused},
      {"build of another engine", {{q + "/applicableBuildIds/0", R"("engine-gpu")"}}, refused},
      {"effort control typed integer", {{q + "/controls/0/type", R"("integer")"}}, refused},
      {"integer written 2048.0", {{q + "/controls/2/allowedValues", "[2048.0]"}}, refused},
      {"integer below the minimum", {{q + "/controls/2/allowedValues", "[4, 2048]"}, {q + "/controls/2/minimum", "8"}}, refused},
      {"integer without minimum", {{q + "/controls/2/allowedValues", "[4, 2048]"}}, "accepted"},
      {"one parameter set twice",
       {{q + "/testedProfiles/0/settings/-", R"({"controlId": "ctl-effort", "value": "none"})"}},
       refused},
      {"setting outside the allowed values", {{q + "/testedProfiles/0/settings/0/value", R"("high")"}}, refused},
      {"no settings and omission not tested", {{q + "/testedProfiles/2/omission", R"("not-tested")"}}, refused},
      {"profile case of another adapter", {{q + "/testedProfiles/0/caseRefs/-", R"({"evidenceId": "ev-count", "caseId": "case-count"})"}}, refused},
      {"supported over a failed case", {{"/evidence/0/cases/0/outcome", R"("failed")"}, {"/evidence/0/cases/0/failureKind", R"("capability")"}}, refused},
      {"unsupported over an environment failure", {{"/evidence/0/cases/2/failureKind", R"("environment")"}}, refused},
      {"supported but not run", {{q + "/assertions/0/outcome", R"("not-run")"}}, refused},
      {"unknown and not run", {{q + "/assertions/2/status", R"("unknown")"}, {q + "/assertions/2/outcome", R"("not-run")"}}, "accepted"},
      {"unknown and withdrawn", {{q + "/assertions/2/status", R"("unknown")"}, {q + "/assertions/2/outcome", R"("withdrawn")"}}, "accepted"},
      {"continuity no profile lists",
       {{q + "/assertions/-",
         R"({"id": "a-cont", "capability": "reasoning.continuity", "status": "supported", "outcome": "passed", "caseRefs": [{"evidenceId": "ev-chat", "caseId": "case-reason"}], "limits": [], "limitations": []})"}},
       refused},
      {"single tool no profile lists",
       {{q + "/assertions/-",
         R"({"id": "a-one", "capability": "tools.single", "status": "supported", "outcome": "passed", "caseRefs": [{"evidenceId": "ev-chat", "caseId": "case-text"}], "limits": [], "limitations": []})"}},
       "accepted"},
      {"limit repeated",
       {{q + "/assertions/3/limits/-", R"({"metric": "images", "relation": "minimum", "value": 2, "evidenceIds": ["ev-count"]})"}},
       refused},
      {"minimum above maximum",
       {{q + "/assertions/0/limits",
         R"([{"metric": "contextTokens", "relation": "minimum", "value": 5, "evidenceIds": ["ev-chat"]}, {"metric": "contextTokens", "relation": "maximum", "value": 4, "evidenceIds": ["ev-chat"]}])"}},
       refused},
      {"minimum equal to maximum",
       {{q + "/assertions/0/limits",
         R"([{"metric": "contextTokens", "relation": "minimum", "value": 4, "evidenceIds": ["ev-chat"]}, {"metric": "contextTokens", "relation": "maximum", "value": 4, "evidenceIds": ["ev-chat"]}])"}},
       "accepted"},
      {"limit evidence unknown", {{q + "/assertions/3/limits/0/evidenceIds/0", R"("ev-none")"}}, refused},
      {"known accounting without cases",
       {{q + "/assertions/3/tokenAccounting/fields", "[]"}},
       refused},
      {"unknown accounting with fields", {{q + "/assertions/3/tokenAccounting/state", R"("unknown")"}}, refused},
      {"withdrawn evidence still present", {{"/lifecycle/withdrawnEvidenceIds", R"(["ev-count"])"}}, refused},
      {"withdrawn assertion still supported", {{"/lifecycle/withdrawnAssertionIds", R"(["a-text"])"}}, refused},
      {"withdrawn state with qualifications", {{"/lifecycle/state", R"("withdrawn")"}}, refused},
      {"first revision that extends",
       {{"/lifecycle/change", R"("extend")"}, {"/lifecycle/reasonCode", R"("more")"}, {"/lifecycle/reason", R"("More.")"}},
       refused},
      {"a change without a reason",
       {{"/previous", R"({"revision": 1, "sha256": ")" + std::string(64, 'a') + R"("})"},
        {"/revision", "2"},
        {"/lifecycle/change", R"("extend")"},
        {"/lifecycle/reasonCode", R"("more")"}},
       refused},
      {"previous of the same revision",
       {{"/previous", R"({"revision": 1, "sha256": ")" + std::string(64, 'a') + R"("})"},
        {"/lifecycle/change", R"("extend")"},
        {"/lifecycle/reasonCode", R"("more")"},
        {"/lifecycle/reason", R"("More.")"}},
       refused},
      {"a proper second revision",
       {{"/previous", R"({"revision": 1, "sha256": ")" + std::string(64, 'a') + R"("})"},
        {"/revision", "2"},
        {"/lifecycle/change", R"("extend")"},
        {"/lifecycle/reasonCode", R"("more")"},
        {"/lifecycle/reason", R"("More.")"}},
       "accepted"},
  };
  for (const auto& c : cases) {
    Documents docs;
    for (const auto& e : c.edits) docs.edit(e);
    // Each edit keeps the schema's forms: the refusal is the rule's.
    EXPECT_TRUE(capability_set_validator().validate(docs.set)) << c.what;
    // Compares the full text, so a refusal with another code or status fails the case too.
    EXPECT_EQ(verdict(docs.validate()), c.verdict) << c.what;
  }
}

// The copied engine gets its own id but keeps its builds, so the build ids occur twice and the set
// must be refused.
TEST(CapabilitySetValidation, BuildIdsAreUniqueAcrossEngines) {
  Documents docs;
  json::Value second = docs.set.at("engines").at(0);
  second.at("id") = "llama-again";
  docs.set.at("engines").get_array().push_back(second);
  EXPECT_EQ(verdict(docs.validate()), refused);
}

// The documents are the unedited fixtures, which ContractRules shows to be accepted, so the empty
// map is the only cause of the refusal.
TEST(CapabilitySetValidation, EngineManifestMustBeSupplied) {
  Documents docs;
  EXPECT_EQ(verdict(validate_capability_set(docs.set, docs.model, {})), refused);
}

// A second qualification making the same claim as the first.
json::Value twin_qualification(const json::Value& first, std::string_view text_status) {
  // Works on a copy, so the first qualification keeps its ids and claims.
  json::Value q = first;
  q.at("id") = "q2";
  for (auto& assertion : q.at("assertions").get_array()) {
    // Replaces the first letter, turning "a-reason" into "b-reason". Assertion ids must be unique
    // across qualifications, and without new ones the twin would be refused for that alone.
    assertion.at("id") = "b" + std::string(assertion.at("id").get_string()).substr(1);
  }
  for (auto& profile : q.at("testedProfiles").get_array()) {
    profile.at("id") = "b" + std::string(profile.at("id").get_string()).substr(1);
    // The references in the profiles get the same change as the assertion ids, or they would still
    // name the first qualification's assertions.
    for (auto& id : profile.at("assertionIds").get_array()) id = "b" + std::string(id.get_string()).substr(1);
  }
  // Only the profile without reasoning claims text in the twin.
  q.at("testedProfiles").at(1).at("assertionIds") = parse_json(R"(["b-reason"])");
  auto& text = q.at("assertions").at(0);
  text.at("status") = text_status;
  // The outcome has to fit the status: "unsupported" goes with "failed" and "unknown" with
  // "not-run". A mismatch could be refused for itself and hide what the test is after.
  text.at("outcome") = text_status == "unsupported" ? "failed" : "not-run";
  text.at("caseRefs") = parse_json(R"([{"evidenceId": "ev-chat", "caseId": "case-tools"}])");
  return q;
}

// An "unsupported" claim contradicts the first qualification's claim on the same subject and is
// refused. An "unknown" one claims nothing that could contradict it and is accepted.
TEST(CapabilitySetValidation, ClaimsMustAgreeAcrossQualifications) {
  for (const auto& [status, expected] : {std::pair{"unsupported", refused}, std::pair{"unknown", std::string("accepted")}}) {
    Documents docs;
    auto twin = twin_qualification(docs.set.at("qualifications").at(0), status);
    // The same components in another order are the same claim.
    auto& components = twin.at("componentIds").get_array();
    // If the order counted, the twin would pass for a claim about other components, and the
    // "unsupported" case would be accepted.
    std::reverse(components.begin(), components.end());
    docs.set.at("qualifications").get_array().push_back(twin);
    EXPECT_EQ(verdict(docs.validate()), expected) << status;
  }
}

// Starts from the "unknown" twin, which does not contradict the first qualification, so the
// refusal is not one over disagreeing claims.
TEST(CapabilitySetValidation, AssertionIdsAreUniqueAcrossQualifications) {
  Documents docs;
  auto twin = twin_qualification(docs.set.at("qualifications").at(0), "unknown");
  twin.at("assertions").at(1).at("id") = "a-reason";
  docs.set.at("qualifications").get_array().push_back(twin);
  EXPECT_EQ(verdict(docs.validate()), refused);
}

// Calls the two helpers directly, with small inputs that need no fixture.
TEST(CapabilitySetValidation, IndexAndRequiredCapabilityHelpers) {
  // The index fails on a repeated id, on an id that is not text and on an element that is not an
  // object.
  EXPECT_FALSE(index_by_id(parse_json(R"([{"id": "a"}, {"id": "a"}])")).has_value());
  EXPECT_FALSE(index_by_id(parse_json(R"([{"id": 7}])")).has_value());
  EXPECT_FALSE(index_by_id(parse_json(R"([3])")).has_value());
  // A value that is not a list gives an empty index and no error, so the helper does not tell a
  // wrong type from an empty list.
  EXPECT_EQ(index_by_id(parse_json(R"("not a list")"))->size(), 0U);
  // The search goes down through lists and objects to any depth shown here: the member sits in an
  // object inside an object inside a list.
  EXPECT_TRUE(require_empty_required_capabilities(parse_json(R"([{"a": {"requiredCapabilities": []}}])")).has_value());
  // Null does not count as empty; the member has to be an empty list when it is present.
  EXPECT_FALSE(require_empty_required_capabilities(parse_json(R"([{"a": {"requiredCapabilities": null}}])")).has_value());
}

}  // namespace
}  // namespace tavrin::capabilities
