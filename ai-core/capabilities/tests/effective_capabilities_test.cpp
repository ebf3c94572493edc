/*
 * Checks the document that build_effective_capabilities makes from stored capability knowledge and
 * an installed target. Installed starts as a matching pair, a test bends one side of it, and
 * build() packs the current state into a KnowledgeMap and runs the builder. Edits therefore come
 * before build(), or before knowledge() where a test adds its own reference. Assertions and
 * profiles are addressed by their position in the JSON fixture, so reordering the fixture changes
 * what the indexes here point at.
 */
#include "ai-core/capabilities/effective_capabilities.hpp"

#include <gtest/gtest.h>

#include "ai-core/capabilities/qualification_pass.hpp"
#include "ai-core/capabilities/tests/capability_fixtures.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::capabilities {
namespace {

using testing::apply;
using testing::Edit;
using testing::load_fixture;
using testing::parse_json;

// Key under which knowledge() stores the engine manifest. The report in
// UnlistedCountAssertionJoinsByEvidence spells the same 64 letters as its engineManifestSha256, so
// the two have to change together.
const std::string engine_manifest_digest(64, 'd');

// The fixture set installed as it describes itself: model files, engine
// package and its manifest among the references.
struct Installed {
  json::Value root = load_fixture("capability_set.json");
  json::Value engine_manifest = load_fixture("engine_manifest.json");
  InferenceTarget target;

  // The values repeat what the fixtures describe; ReasonsInBuildOrder shows that changing one,
  // such as the version to 1.2.1, is enough for a mismatch.
  Installed() {
    target.model.id = "basic-3";
    target.model.kind = "model";
    target.model.sha256 = std::string(64, 'a');
    // The projector stays last because one case in ReasonsInBuildOrder removes it with pop_back().
    target.model.artifacts = {{"model/weights.gguf", 1000, std::string(64, 'b'), std::nullopt},
                              {"model/projector.gguf", 200, std::string(64, 'c'), std::nullopt}};
    target.model.weights = "model/weights.gguf";
    target.model.projector = "model/projector.gguf";
    target.engine.id = "engine-cpu";
    target.engine.version = "1.2.0";
    target.engine.sha256 = std::string(64, 'e');
    target.engine.download_bytes = 5000;
    target.engine.platform = "linux";
    target.engine.architecture = "x86_64";
    // The last field is the file mode in decimal: 493 is octal 0755. The library has none and
    // leaves it empty.
    target.engine.artifacts = {{"bin/llama-server", 300, std::string(64, '7'), 493},
                               {"lib/libllama.so", 400, std::string(64, '6'), std::nullopt}};
    target.profile.context = 8192;
  }

  // Copies root and the manifest as they stand at the call, so later edits to either do not reach
  // a map already made. The single entry is filed under the target's model id.
  KnowledgeMap knowledge() const {
    KnowledgeEntry entry;
    entry.root = root;
    entry.cache.descriptor = parse_json(R"({"document": {"sha256": ")" + std::string(64, '5') + R"("}})");
    entry.cache.references.emplace(engine_manifest_digest, base64_encode(json::write_compact(engine_manifest)));
    entry.observed_at = 1'780'000'000;
    entry.freshness = "verified-at-read";
    KnowledgeMap map;
    map.emplace(target.model.id, std::move(entry));
    return map;
  }

  json::Value build() const { return build_effective_capabilities(knowledge(), target); }
};

// Comparing written text also checks member order, so expected strings must list members as the
// builder writes them.
std::string compact(const json::Value& v) { return json::write_compact(v); }

// An empty map gives the shortest document. capabilities is an empty object here, unlike
// NoQualificationsLeaveEveryCapabilityUnknown, where knowledge exists and the four names appear as
// unknown.
TEST(EffectiveCapabilities, WithoutKnowledgeOnlyTheFirstEightMembers) {
  Installed installed;
  EXPECT_EQ(compact(build_effective_capabilities({}, installed.target)),
            R"({"state":"unknown","reason":"CAPABILITY_KNOWLEDGE_ABSENT","profiles":[],"capabilities":{},)"
            R"("efforts":[],"continuity":false,"assertion_ids":[],"evidence_ids":[]})");
}

TEST(EffectiveCapabilities, QualifiedFixtureDocument) {
  const json::Value doc = Installed().build();
  std::vector<std::string> names;
  for (const auto& m : doc.get_object()) names.emplace_back(m.key());
  EXPECT_EQ(names, (std::vector<std::string>{"state", "reason", "profiles", "capabilities", "efforts", "continuity",
                                             "assertion_ids", "evidence_ids", "evidence", "freshness", "observed_at",
                                             "refresh_error", "availability", "knowledge_status", "context_measured",
                                             "effective_identity"}));
  EXPECT_EQ(doc.at("state"), "supported");
  EXPECT_TRUE(doc.at("reason").is_null());
  EXPECT_EQ(compact(doc.at("capabilities")),
            R"({"json_schema":"unknown","text":"supported","tools":"unsupported","vision":"unknown"})");
  EXPECT_EQ(compact(doc.at("efforts")), R"(["none","medium"])");
  // The tools assertion is missing although profile 0 reports its unsupported state: the ids
  // gathered here belong to supported assertions.
  EXPECT_EQ(compact(doc.at("assertion_ids")), R"(["a-count","a-reason","a-text"])");
  EXPECT_EQ(compact(doc.at("evidence_ids")), R"(["ev-chat","ev-count"])");
  EXPECT_EQ(compact(doc.at("evidence")),
            R"({"revision":1,"sha256":")" + std::string(64, '5') + R"(","schema_version":"1.0.0"})");
  EXPECT_EQ(doc.at("observed_at"), 1'780'000'000);
  EXPECT_EQ(doc.at("knowledge_status"), "active");
  // The text assertion is supported with no limits at all, which by itself keeps the context from
  // counting as measured.
  EXPECT_EQ(doc.at("context_measured"), false);

  const auto& profiles = doc.at("profiles").get_array();
  ASSERT_EQ(profiles.size(), 3U);
  // Settings are flat: chat_template_kwargs.enable_thinking is one key with a dot in it, not a
  // nested object.
  EXPECT_EQ(compact(profiles[0].at("settings")),
            R"({"reasoning_effort":"none","chat_template_kwargs.enable_thinking":false})");
  EXPECT_EQ(compact(profiles[0].at("capabilities")),
            R"({"text":"supported","reasoning":"supported","tools.single":"unsupported"})");
  EXPECT_EQ(compact(profiles[0].at("assertions").at(0)),
            R"({"capability":"text","state":"supported","declared_state":"supported","within_measured_context":false,)"
            R"("limits":[],"id":"a-text","case_refs":[{"evidenceId":"ev-chat","caseId":"case-text"}]})");
  EXPECT_EQ(profiles[2].at("domain"), "images");
  EXPECT_EQ(compact(profiles[2].at("capabilities")), R"({"tokens.count_exact":"supported"})");
  EXPECT_EQ(profiles[2].at("scope"), "model-components-logical-engine");

  const auto& identity = doc.at("effective_identity");
  EXPECT_EQ(identity.at("profiles").get_array().size(), 3U);
  // The identity has its own profile order: the images profile comes first here and third in
  // profiles. Its assertions keep capability and state, while ids, limits and case references are
  // left out.
  EXPECT_EQ(compact(identity.at("profiles").at(0)),
            R"({"domain":"images","settings":{},"omission":"tested","scope":"model-components-logical-engine",)"
            R"("assertions":[{"capability":"tokens.count_exact","state":"supported"}]})");
  EXPECT_EQ(compact(identity.at("withdrawn_assertion_ids")), "[]");
}

// One departure from the baseline; root_edits are applied before change runs, and a null change is
// skipped.
struct ReasonCase {
  const char* what;
  std::vector<Edit> root_edits;
  std::function<void(Installed&)> change;
  const char* reason;  // null for none
};

// Rows with a null reason mark differences the builder accepts, so a comparison made looser or
// stricter shows up in one row or another.
TEST(EffectiveCapabilities, ReasonsInBuildOrder) {
  const std::string q = "/qualifications/0";
  // The comparisons are strict in form. A size written 1000.0 does not match the installed 1000,
  // and a model digest in capitals does not match the same letters in lower case.
  const ReasonCase cases[] = {
      {"withdrawn knowledge", {{"/lifecycle/state", R"("withdrawn")"}}, nullptr, "CAPABILITY_QUALIFICATION_WITHDRAWN"},
      {"model digest in another case", {}, [](Installed& i) { i.target.model.sha256 = std::string(64, 'A'); },
       "CAPABILITY_MODEL_MISMATCH"},
      {"size written 1000.0", {{"/components/0/source/sizeBytes", "1000.0"}}, nullptr, "CAPABILITY_COMPONENT_MISMATCH"},
      {"no projector installed, projector from metadata",
       {{"/components/3/source",
         R"({"kind": "gguf-metadata", "containerComponentId": "weights", "selector": "tokenizer.ggml", "extractionEvidenceId": "ev-extract"})"}},
       [](Installed& i) {
         // Both the path and the artifact go, and the component now comes from another component's
         // metadata, so there is no file to miss. The next row clears just the path and is
         // refused.
         i.target.model.projector.reset();
         i.target.model.artifacts.pop_back();
       },
       nullptr},
      {"no projector installed, projector in the inventory", {},
       [](Installed& i) { i.target.model.projector.reset(); }, "CAPABILITY_COMPONENT_MISMATCH"},
      {"installed template without a component of its path", {},
       [](Installed& i) { i.target.model.chat_template = "model/template.jinja"; }, "CAPABILITY_COMPONENT_MISMATCH"},
      {"no components", {{"/components", "[]"}}, nullptr, "CAPABILITY_COMPONENT_MISMATCH"},
      {"no qualifications", {{"/qualifications", "[]"}}, nullptr, "CAPABILITY_ENGINE_MISMATCH"},
      {"another engine version", {}, [](Installed& i) { i.target.engine.version = "1.2.1"; }, "CAPABILITY_ENGINE_MISMATCH"},
      {"engine offer without platform", {}, [](Installed& i) { i.target.engine.platform.reset(); },
       "CAPABILITY_ENGINE_MISMATCH"},
      {"build not applicable", {{q + "/applicableBuildIds/0", R"("engine-gpu")"}}, nullptr, "CAPABILITY_ENGINE_MISMATCH"},
      {"manifest lists one file more", {},
       [](Installed& i) {
         // The extra entry repeats one that matches an installed file, so the lists differ in
         // length alone.
         i.engine_manifest.at("artifacts").get_array().push_back(i.engine_manifest.at("artifacts").at(1));
       },
       "CAPABILITY_ENGINE_MISMATCH"},
      {"installed file of another mode", {}, [](Installed& i) { i.target.engine.artifacts[0].mode = 420; },
       "CAPABILITY_ENGINE_MISMATCH"},
      {"manifest digest prefixed and in capitals", {},
       [](Installed& i) {
         // Both sides move to the same digest in different spelling. Manifest digests may carry
         // the sha256: prefix and capitals, unlike the model digest in the second row.
         i.target.engine.artifacts[0].sha256 = std::string(64, 'f');
         i.engine_manifest.at("artifacts").at(0).at("sha256") = "sha256:" + std::string(64, 'F');
       },
       nullptr},
      {"a qualification not covering every component", {{q + "/componentIds", R"(["weights"])"}}, nullptr,
       "CAPABILITY_ENGINE_MISMATCH"},
      {"every tested profile of another adapter version",
       {{q + "/testedProfiles/0/adapter/version", R"("1.0.1")"},
        {q + "/testedProfiles/1/adapter/version", R"("1.0.1")"},
        {q + "/testedProfiles/2/adapter/version", R"("1.0.1")"}},
       nullptr, "CAPABILITY_SCOPE_UNQUALIFIED"},
      {"reasoning unsupported everywhere",
       {{q + "/assertions/1/status", R"("unsupported")"}},
       nullptr, "CAPABILITY_SCOPE_UNQUALIFIED"},
  };
  for (const auto& c : cases) {
    Installed installed;
    for (const auto& e : c.root_edits) apply(installed.root, e);
    if (c.change) c.change(installed);
    const json::Value doc = installed.build();
    EXPECT_EQ(doc.at("reason"), c.reason ? json::Value(c.reason) : json::Value()) << c.what;
    const bool complete = doc.get_object().contains("effective_identity");
    // Some reasons end the build before the identity is written: withdrawn knowledge, a model
    // mismatch and a component mismatch. An engine mismatch or an unqualified scope still gives
    // the whole document. A new reason has to be sorted into one of the two groups here.
    const bool stopped_early = c.reason != nullptr && std::string_view(c.reason) != "CAPABILITY_ENGINE_MISMATCH" &&
                               std::string_view(c.reason) != "CAPABILITY_SCOPE_UNQUALIFIED";
    EXPECT_EQ(complete, !stopped_early) << c.what;
  }
}

TEST(EffectiveCapabilities, WithdrawnKnowledgeKeepsItsStateMembers) {
  Installed installed;
  apply(installed.root, {"/lifecycle/state", R"("withdrawn")"});
  const json::Value doc = installed.build();
  // Two fewer than the sixteen of the full document; effective_identity is one of those absent.
  EXPECT_EQ(doc.get_object().size(), 14U);
  EXPECT_EQ(doc.at("knowledge_status"), "withdrawn");
  EXPECT_EQ(compact(doc.at("profiles")), "[]");
}

TEST(EffectiveCapabilities, NoQualificationsLeaveEveryCapabilityUnknown) {
  Installed installed;
  apply(installed.root, {"/qualifications", "[]"});
  const json::Value doc = installed.build();
  EXPECT_EQ(compact(doc.at("capabilities")),
            R"({"json_schema":"unknown","text":"unknown","tools":"unknown","vision":"unknown"})");
  EXPECT_EQ(doc.at("context_measured"), false);
  EXPECT_EQ(compact(doc.at("effective_identity").at("profiles")), "[]");
}

// An unsupported result holds just up to the context it was measured at, while a supported one is
// kept beyond it. With a maximum of 4096 and a target of 8192, unsupported turns into unknown and
// supported stays; at 4096 both stay and count as within the measured context, so the bound is
// inclusive.
TEST(EffectiveCapabilities, ContextLimitsDecideStatesAtTheTargetContext) {
  for (const auto& [context, declared, state, within] :
       {std::tuple{8192U, "unsupported", "unknown", false}, std::tuple{4096U, "unsupported", "unsupported", true},
        std::tuple{8192U, "supported", "supported", false}, std::tuple{4096U, "supported", "supported", true}}) {
    Installed installed;
    installed.target.profile.context = context;
    // Index 2 is the tools assertion, both here and in profile 0 of the result.
    auto& tools = installed.root.at("qualifications").at(0).at("assertions").at(2);
    tools.at("status") = declared;
    tools.at("limits") = parse_json(R"([{"metric": "contextTokens", "relation": "maximum", "value": 4096}])");
    const json::Value doc = installed.build();
    const auto& assertion = doc.at("profiles").at(0).at("assertions").at(2);
    EXPECT_EQ(assertion.at("state"), state) << context << declared;
    EXPECT_EQ(assertion.at("within_measured_context"), within) << context << declared;
  }
}

// Two assertions on one capability in one profile: opposite findings cancel to unknown, while
// unknown gives way to the definite finding beside it.
TEST(EffectiveCapabilities, ContradictingAssertionsMergeToUnknown) {
  struct Case {
    const char* first;
    const char* second;
    const char* merged;
  };
  for (const auto& c : {Case{"supported", "unsupported", "unknown"}, Case{"supported", "unknown", "supported"},
                        Case{"unknown", "unsupported", "unsupported"}}) {
    Installed installed;
    auto& q = installed.root.at("qualifications").at(0);
    auto& assertions = q.at("assertions").get_array();
    // A copy taken before the status changes, so it keeps the capability, limits and case
    // references and differs by id and status.
    json::Value second = assertions[2];
    assertions[2].at("status") = c.first;
    second.at("id") = "a-tools-2";
    second.at("status") = c.second;
    assertions.push_back(second);
    q.at("testedProfiles").at(0).at("assertionIds").get_array().push_back("a-tools-2");
    const json::Value doc = installed.build();
    EXPECT_EQ(doc.at("profiles").at(0).at("capabilities").at("tools.single"), c.merged) << c.first << c.second;
  }
}

TEST(EffectiveCapabilities, ProfilesTheRulesLeaveOut) {
  Installed installed;
  auto& q = installed.root.at("qualifications").at(0);
  // An effort the server does not offer drops the profile.
  q.at("controls").at(0).at("allowedValues").get_array().push_back("high");
  // The value was added to the control's allowed values first, so it is legal in the knowledge and
  // the drop comes from the server's efforts.
  q.at("testedProfiles").at(1).at("settings").at(0).at("value") = "high";
  // A count profile listing a vision assertion does not include it.
  q.at("assertions").at(0).at("capability") = "vision";
  q.at("testedProfiles").at(2).at("assertionIds").get_array().push_back("a-text");
  // An assertion outside the known capability names leaves no trace.
  q.at("assertions").at(1).at("capability") = "reasoning.summaries";
  const json::Value doc = installed.build();
  const auto& profiles = doc.at("profiles").get_array();
  ASSERT_EQ(profiles.size(), 2U);
  EXPECT_EQ(compact(profiles[0].at("capabilities")), R"({"vision":"supported","tools.single":"unsupported"})");
  EXPECT_EQ(compact(profiles[1].at("capabilities")), R"({"tokens.count_exact":"supported"})");
  EXPECT_EQ(compact(doc.at("assertion_ids")), R"(["a-count","a-text"])");
  // Profile 0 still has effort none, but with the reasoning assertion renamed no profile states
  // reasoning, and the list is empty.
  EXPECT_EQ(compact(doc.at("efforts")), "[]");
  EXPECT_EQ(doc.at("reason"), "CAPABILITY_SCOPE_UNQUALIFIED");
}

TEST(EffectiveCapabilities, IdentityDropsRepeatedProfilesAndEffortsKeepTheirOrder) {
  Installed installed;
  auto& profiles = installed.root.at("qualifications").at(0).at("testedProfiles").get_array();
  // Puts medium ahead of none in the input; the efforts below still come out with none first, so
  // their order does not follow the profiles.
  std::swap(profiles[0], profiles[1]);
  // Repeats the images profile, so profiles has four entries and the identity keeps three.
  profiles.push_back(profiles[2]);
  const json::Value doc = installed.build();
  EXPECT_EQ(compact(doc.at("efforts")), R"(["none","medium"])");
  EXPECT_EQ(doc.at("profiles").get_array().size(), 4U);
  EXPECT_EQ(doc.at("effective_identity").at("profiles").get_array().size(), 3U);
}

TEST(EffectiveCapabilities, ContextIsMeasuredOnlyWhenEverySupportedAssertionPinsIt) {
  const auto pinned = parse_json(
      R"({"state": "supported", "limits": [{"metric": "contextTokens", "relation": "minimum", "value": 8192},
          {"metric": "outputTokens", "relation": "maximum", "value": 10},
          {"metric": "contextTokens", "relation": "maximum", "value": 8192}]})");
  // Pinned means a contextTokens minimum and maximum both at the target: 8192 to 8192 pins 8192
  // and not 4096. The outputTokens limit between them has no say.
  EXPECT_FALSE(supported_assertion_unpinned(pinned, 8192));
  EXPECT_TRUE(supported_assertion_unpinned(pinned, 4096));
  json::Value unknown = pinned;
  unknown.at("state") = "unknown";
  EXPECT_FALSE(supported_assertion_unpinned(unknown, 4096));
  EXPECT_TRUE(supported_assertion_unpinned(parse_json(R"({"state": "supported"})"), 8192));

  Installed installed;
  auto& assertions = installed.root.at("qualifications").at(0).at("assertions").get_array();
  for (auto& assertion : assertions) assertion.at("limits") = pinned.at("limits");
  // The count profile's limits are part of what includes it.
  for (const char* limit : {R"({"metric": "images", "relation": "minimum", "value": 1})",
                            R"({"metric": "images", "relation": "maximum", "value": 4})",
                            R"({"metric": "concurrency", "relation": "maximum", "value": 1})"}) {
    // Index 3 is the count assertion. The loop above replaced its limits, so the image range of 1
    // to 4 and the concurrency of 1 are put back here.
    assertions[3].at("limits").get_array().push_back(parse_json(limit));
  }
  EXPECT_EQ(installed.build().at("context_measured"), true);
  installed.target.profile.context = 4096;
  const json::Value smaller = installed.build();
  EXPECT_EQ(smaller.at("context_measured"), false);
  EXPECT_EQ(smaller.at("knowledge_status"), "active");
}

// A count assertion no profile lists joins the chat profile whose settings a
// native-capabilities report proves exact counts for.
TEST(EffectiveCapabilities, UnlistedCountAssertionJoinsByEvidence) {
  // The report has to agree with the settings of profile 1, including reasoning_budget_tokens. Its
  // single passed case compares 10 expected with 10 actual tokens, and the reasoning bytes are
  // there because thinking is on.
  const std::string report = std::string(R"({"adapter": {"id": "local-ai.llama-cpp.chat-completions", "version": "1.0.0",)") +
      R"("sha256": ")" + std::string(64, 'f') + R"("}, "conditions": {"contextTokens": 8192}, "protocolVersion": "1.0.1",)" +
      R"("sourceManifestSha256": ")" + std::string(64, 'a') + R"(", "engineManifestSha256": ")" + std::string(64, 'd') +
      R"(", "subject": {"model": "basic", "version": 3, "platform": "linux", "architecture": "x86_64"},)" +
      R"("testedProfiles": [{"id": "tp", "settings": {"reasoning_effort": "medium",)" +
      R"("chat_template_kwargs": {"enable_thinking": true}, "reasoning_budget_tokens": 2048}}],)" +
      R"("cases": [{"id": "count-1", "profileId": "tp", "capability": "tokens.count_exact", "outcome": "passed",)" +
      R"("observations": {"comparisons": [{"id": "count-1", "expectedPromptTokens": 10, "actualPromptTokens": 10,)" +
      R"("reasoningBytesPresentInInput": true}]}}]})";
  for (const bool known_control : {true, false}) {
    Installed installed;
    auto& q = installed.root.at("qualifications").at(0);
    q.at("assertions").get_array().push_back(parse_json(
        R"({"id": "a-count-chat", "capability": "tokens.count_exact", "status": "supported", "outcome": "passed",
            "caseRefs": [{"evidenceId": "ev-chat", "caseId": "count-1"}], "limits": [], "limitations": [],
            "tokenAccounting": {"state": "known", "fields": ["promptTokens"], "aggregateLimitTokens": null}})"));
    if (!known_control) q.at("testedProfiles").at(1).at("settings").at(2).at("controlId") = "ctl-missing";
    // build() would make its own map without the report, so the test takes the map after the root
    // edits and adds the report itself.
    auto knowledge = installed.knowledge();
    knowledge.begin()->second.cache.references.emplace(std::string(64, '1'), base64_encode(report));
    const json::Value doc = build_effective_capabilities(knowledge, installed.target);
    // Profile 1 stays in the document even with the missing control: had it been dropped, index 1
    // would be the images profile, which does have exact counts.
    const auto& capabilities = doc.at("profiles").at(1).at("capabilities").get_object();
    EXPECT_EQ(capabilities.contains("tokens.count_exact"), known_control);
    // The profile without reasoning settings has no report of its own.
    EXPECT_FALSE(doc.at("profiles").at(0).at("capabilities").get_object().contains("tokens.count_exact"));
  }
}

}  // namespace
}  // namespace tavrin::capabilities
