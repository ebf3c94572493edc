/*
 * Checks the Keldo validators on documents held in memory, from single values up to whole
 * releases, with no service involved. Most cases are table rows: a parameterised test builds JSON
 * that the validator accepts, applies the row's edit to it, validates the result and compares the
 * verdict. Edits are closures that run when the test runs, not when the table is made. Release
 * validators compare a manifest with its list entry, so both halves travel in one root object and
 * wrappers steer an edit to one of them. A refusal must carry the shared catalog error but does
 * not say which rule refused, so a rejecting row should break a single rule.
 */
#include "ai-server/catalog/keldo_contracts.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "test-support/catalog_fixtures.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;
using test_support::EngineRelease;
using test_support::ModelRelease;

using Edit = std::function<void(json::Object&)>;

// One table row: edit changes an otherwise valid document in place, and accepted is the verdict
// expected afterwards. A row that breaks two rules at once would still pass if one of those rules
// stopped working.
struct Case {
  const char* name;
  Edit edit;
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing row would be reported as raw bytes, since a struct holding a std::function
// has no printed form.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The object under a dotted path, made where missing.
json::Object& at(json::Object& root, std::initializer_list<std::string_view> keys) {
  // A pointer, because the walk has to move from object to object and a reference cannot be
  // reseated.
  json::Object* current = &root;
  for (auto key : keys) {
    // A missing key and a key holding a scalar are treated alike: both end up as an empty object.
    // An edit whose path runs through a scalar therefore replaces that scalar.
    auto& next = (*current)[key];
    if (!next.is_object()) next = json::Object{};
    current = &next.as_object();
  }
  return *current;
}

// Returns an edit that writes value at path, making parent objects as needed. The path needs at
// least one key, because the last one is taken with back().
Edit set(std::initializer_list<std::string_view> path, json::Value value) {
  // The keys are copied into strings because the array behind an initializer_list is gone once the
  // full expression ends, while the edit runs much later.
  std::vector<std::string> keys(path.begin(), path.end());
  return [keys, value](json::Object& root) {
    json::Object* current = &root;
    // Stops one key early, so the last key is written and not walked into. For {"sizes",
    // "downloadBytes"} the loop runs once and leaves current at "sizes", where "downloadBytes" is
    // then set.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) current = &at(*current, {keys[i]});
    (*current)[keys.back()] = value;
  };
}

// Removes the last key of path and leaves its parent in place: erasing {"runtime", "id"} tests a
// runtime object without an id, not a missing runtime. Parents that do not exist are created on
// the way, as in set.
Edit erase(std::initializer_list<std::string_view> path) {
  std::vector<std::string> keys(path.begin(), path.end());
  return [keys](json::Object& root) {
    json::Object* current = &root;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) current = &at(*current, {keys[i]});
    current->erase(keys.back());
  };
}

// Changes one member of the artifact at index, which must exist. The root must be the manifest
// itself, so the tables wrap this in on_manifest. In the model manifest index 0 is
// qualification.json; in the engine manifest it is the executable.
Edit artifact(std::size_t index, std::string_view key, json::Value value) {
  std::string name(key);
  return [index, name, value](json::Object& root) { root["artifacts"].as_array()[index].as_object()[name] = value; };
}

// Compares a refusal with the whole shared error, not just with the fact that something failed. On
// an unexpected refusal the error text is printed, so the failing rule is easier to find.
void expect_verdict(const Result<void>& verdict, bool accepted) {
  if (accepted) {
    EXPECT_TRUE(verdict) << api_error_text(verdict.error());
  } else {
    // ASSERT, because error() may not be read from a result that holds a value. It returns from
    // this helper alone, which is enough while the helper is the last call of each test.
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), invalid_keldo_catalog_error());
  }
}

// Drops the parsed value, so that release validators, which return data, can share expect_verdict
// with the document validators, which return Result<void>.
template <class T>
Result<void> as_verdict(const Result<T>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

// ---------------------------------------------------------------- values

TEST(KeldoContracts, DigestForms) {
  const std::string hex(64, 'A');
  // The normal form is 64 lower-case hex digits without the prefix, so that two digests can be
  // compared as plain strings however they were written.
  EXPECT_EQ(normalize_sha256_digest("sha256:" + hex), std::string(64, 'a'));
  EXPECT_EQ(normalize_sha256_digest(std::string(64, 'b')), std::string(64, 'b'));
  // The digits may be in either case but the prefix may not. The blank sits inside a text of 31 +
  // 1 + 32 = 64 characters and 'g' fills the right length too, so checking the length alone would
  // let both through.
  for (const std::string& bad : {"SHA256:" + hex, std::string(63, 'a'), std::string(65, 'a'), std::string("sha256:"),
                                std::string(31, 'a') + " " + std::string(32, 'a'), std::string(64, 'g')})
    EXPECT_FALSE(normalize_sha256_digest(bad)) << bad;
}

TEST(KeldoContracts, ValueRulesRefuseEveryOtherType) {
  // five and fivef hold the same number in two JSON forms. The value of big is the largest
  // unsigned 64-bit integer, which a detour through double would round up to 2^64.
  const auto document = json::parse_value(
      R"({"five":5,"fivef":5.0,"neg":-1,"big":18446744073709551615,"text":"x","empty":"","flag":true,"list":[1,2]})");
  ASSERT_TRUE(document);
  // The last argument is a lower bound: 5 passes with a bound of 1 and is refused with a bound of
  // 6. A double is refused even when it has no fraction, as 5.0 shows.
  EXPECT_EQ(require_count(*document, "five", 1), 5u);
  EXPECT_EQ(require_count(*document, "big", 0), UINT64_MAX);
  EXPECT_FALSE(require_count(*document, "fivef", 0));
  EXPECT_FALSE(require_count(*document, "neg", 0));
  EXPECT_FALSE(require_count(*document, "five", 6));
  EXPECT_FALSE(require_count(*document, "missing", 0));
  EXPECT_TRUE(require_text(*document, "text"));
  EXPECT_FALSE(require_text(*document, "empty"));
  EXPECT_FALSE(require_text(*document, "five"));
  // Asking a value that is not an object for a member is an ordinary refusal, so callers need not
  // check the kind first.
  EXPECT_FALSE(require_text(json::Value("text"), "text"));
  // 4096 characters is the longest text accepted; one more is refused.
  EXPECT_TRUE(require_text(json::Object{{"t", std::string(4096, 'a')}}, "t"));
  EXPECT_FALSE(require_text(json::Object{{"t", std::string(4097, 'a')}}, "t"));
  EXPECT_TRUE(require_flag(*document, "flag"));
  EXPECT_FALSE(require_flag(*document, "five"));
  // The two numbers are the smallest and largest length, both inclusive: two elements pass for 2
  // to 2 and fail for 3 to 4.
  EXPECT_TRUE(require_list(*document, "list", 2, 2));
  EXPECT_FALSE(require_list(*document, "list", 3, 4));
  // Signedness does not count, since the same integer can be stored as signed or unsigned
  // depending on how the value was made. An integer and a double never match here, even when they
  // are numerically equal.
  EXPECT_TRUE(json_equal(json::Value(5), json::Value(5u)));
  EXPECT_FALSE(json_equal(json::Value(5), json::Value(5.0)));
  EXPECT_FALSE(json_equal(json::Value("5"), json::Value(5)));
  EXPECT_TRUE(json_equal(json::Value(nullptr), json::Value(nullptr)));
  // The parts are joined with hyphens, and a blank in one part refuses the whole id.
  EXPECT_EQ(require_catalog_id({"llama-engine", "1.2.0", "linux", "x86_64"}), "llama-engine-1.2.0-linux-x86_64");
  EXPECT_FALSE(require_catalog_id({"llama engine", "1"}));
}

TEST(KeldoContracts, SchemaVersions) {
  // Validates a document that has no member but schemaVersion; majors lists the major versions the
  // caller can read.
  auto version = [](const char* text, std::initializer_list<std::uint64_t> majors) {
    return require_schema_version(json::Object{{"schemaVersion", text}}, majors).has_value();
  };
  EXPECT_TRUE(version("1.4.2", {1}));
  EXPECT_TRUE(version("1.4.2+build.7", {1}));
  EXPECT_TRUE(version("2.0.0", {1, 2}));
  // Build metadata passes but a pre-release suffix does not. "2.0.0" is well formed and fails here
  // just because major 2 is not in the list; the same text passes above with {1, 2}.
  for (const char* bad : {"1.4.2-rc.1", "2.0.0", "01.4.2", "1.4", "v1.4.2"}) EXPECT_FALSE(version(bad, {1})) << bad;
  EXPECT_FALSE(require_schema_version(json::Object{{"schemaVersion", 1}}, {1}));
}

// ---------------------------------------------------------------- artifacts

TEST(KeldoContracts, ArtifactEntries) {
  // Upper case on purpose, so that the check of first->sha256 also proves that the normalised
  // digest is the one handed back.
  const std::string digest = "sha256:" + std::string(64, 'F');
  auto entry = [&](std::string path) {
    // A valid entry apart from the path under test. JSON has no octal numbers, so modes appear in
    // decimal: 493 is 0755, 420 is 0644 and 511 is 0777.
    return json::Object{{"path", path}, {"sizeBytes", 1}, {"sha256", digest}, {"mediaType", "application/octet-stream"},
                        {"mode", 493}};
  };
  // Holds the paths accepted so far. The caller owns it and passes the same set for each artifact
  // of a release, which is how duplicates are found.
  std::unordered_set<std::string> seen;
  auto first = check_release_artifact(entry("Model.gguf"), true, false, seen);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "Model.gguf");
  EXPECT_EQ(first->sha256, std::string(64, 'f'));
  // With modes switched off the field stays empty, although the entry does carry a mode.
  EXPECT_FALSE(first->mode);
  // Differs from the first path in case alone and is still a duplicate, as both would name one
  // file on a file system that ignores case.
  EXPECT_FALSE(check_release_artifact(entry("model.GGUF"), true, false, seen));
  EXPECT_TRUE(check_release_artifact(entry("lib/x86_64/a~1.so"), true, true, seen));

  struct EntryCase {
    const char* name;
    std::function<void(json::Object&)> edit;
    // The first two are passed on as the validator's switches for reading mediaType and mode.
    bool media_types, modes, accepted;
  };
  // The "not read" rows pair a missing or refused value with a switch that is off, which shows
  // that the field is ignored. Size 0 depends on the kind of release: refused with the model
  // switches, accepted with the engine ones. The upper limit is inclusive: 200 * 1024^3 =
  // 214748364800 passes and one byte more fails.
  const EntryCase cases[] = {
      {"space in path", [](json::Object& e) { e["path"] = "a b"; }, false, false, false},
      {"plus in path", [](json::Object& e) { e["path"] = "a+b"; }, false, false, false},
      {"long path", [](json::Object& e) { e["path"] = std::string(4096, 'a'); }, false, false, false},
      {"dot dot", [](json::Object& e) { e["path"] = "../x"; }, false, false, false},
      {"media type", [](json::Object& e) { e["mediaType"] = "application/vnd.a-b+json"; }, true, false, true},
      {"upper media type", [](json::Object& e) { e["mediaType"] = "Application/json"; }, true, false, false},
      {"media parameter", [](json::Object& e) { e["mediaType"] = "application/json;charset=utf-8"; }, true, false, false},
      {"empty subtype", [](json::Object& e) { e["mediaType"] = "application/"; }, true, false, false},
      {"three parts", [](json::Object& e) { e["mediaType"] = "a/b/c"; }, true, false, false},
      {"media type not read", [](json::Object& e) { e.erase("mediaType"); }, false, false, true},
      {"mode 511", [](json::Object& e) { e["mode"] = 511; }, false, true, false},
      {"mode 420", [](json::Object& e) { e["mode"] = 420; }, false, true, true},
      {"mode not read", [](json::Object& e) { e["mode"] = 511; }, false, false, true},
      {"size 0 model", [](json::Object& e) { e["sizeBytes"] = 0; }, true, false, false},
      {"size 0 engine", [](json::Object& e) { e["sizeBytes"] = 0; }, false, true, true},
      {"size 200 GiB", [](json::Object& e) { e["sizeBytes"] = 214748364800ULL; }, true, false, true},
      {"size above", [](json::Object& e) { e["sizeBytes"] = 214748364801ULL; }, true, false, false},
      {"size 1.5", [](json::Object& e) { e["sizeBytes"] = 1.5; }, false, false, false},
      {"size text", [](json::Object& e) { e["sizeBytes"] = "10"; }, false, false, false},
      {"bad digest", [](json::Object& e) { e["sha256"] = "sha256:abc"; }, false, false, false},
  };
  for (const auto& c : cases) {
    auto e = entry("dir/file.bin");
    c.edit(e);
    // A new set for each row, because most rows keep the path dir/file.bin and would otherwise be
    // refused as duplicates of an earlier row.
    std::unordered_set<std::string> fresh;
    EXPECT_EQ(check_release_artifact(e, c.media_types, c.modes, fresh).has_value(), c.accepted) << c.name;
  }
}

// ---------------------------------------------------------------- model release

class ModelReleaseContract : public ::testing::TestWithParam<Case> {};

// The entry is written out by hand, so its model, version and platform must match the defaults of
// ModelRelease. If those defaults change, even the "as made" row fails.
TEST_P(ModelReleaseContract, Verdict) {
  ModelRelease release;
  // The manifest must list qualification.json. Its content can be a bare "{}" because this
  // validator receives the manifest and the entry, never the bytes of the document.
  const std::vector<test_support::ReleaseFile> documents{{"qualification.json", "{}", 420, "application/json"}};
  auto manifest = test_support::model_manifest(release, documents);
  json::Object entry{{"model", "basic"}, {"version", 7}, {"artifact", {{"platform", "linux"}, {"architecture", "x86_64"}}}};
  // One root for both halves, since an edit takes a single object. After the edit the halves are
  // read from here, not from the locals above.
  json::Object both{{"manifest", manifest}, {"entry", entry}};
  GetParam().edit(both);
  expect_verdict(as_verdict(validate_model_release(both["manifest"], both["entry"])), GetParam().accepted);
}

// Lets path edits written for a manifest run on the combined root. The model and engine tests both
// name their halves "manifest" and "entry", so they share these wrappers.
Edit on_manifest(Edit edit) {
  return [edit](json::Object& both) { edit(both["manifest"].as_object()); };
}
// An edit to the entry leaves the manifest valid in itself, so such a row tests either the entry's
// own rules or the agreement between the two.
Edit on_entry(Edit edit) {
  return [edit](json::Object& both) { edit(both["entry"].as_object()); };
}

// The context limits are tested on both sides: 512 and 262144 pass, 511 and 262145 fail. The
// version must be an integer, so neither "7" in the entry nor 7.0 in the manifest will do. The
// "duplicate in case" row renames artifact 1 so that it collides with qualification.json at index
// 0.
INSTANTIATE_TEST_SUITE_P(
    KeldoContracts, ModelReleaseContract,
    ::testing::Values(
        Case{"as made", [](json::Object&) {}, true},
        Case{"schema with build", on_manifest(set({"schemaVersion"}, "1.4.2+build.7")), true},
        Case{"schema 2", on_manifest(set({"schemaVersion"}, "2.0.0")), false},
        Case{"other model", on_entry(set({"model"}, "mini")), false},
        Case{"entry version text", on_entry(set({"version"}, "7")), false},
        Case{"manifest version 7.0", on_manifest(set({"version"}, 7.0)), false},
        Case{"platform differs", on_entry(set({"artifact", "platform"}, "windows")), false},
        Case{"no sizes", on_manifest(erase({"sizes"})), false},
        Case{"download bytes 0", on_manifest(set({"sizes", "downloadBytes"}, 0)), false},
        Case{"no runtime id", on_manifest(erase({"runtime", "id"})), false},
        Case{"context 511", on_manifest(set({"llm", "contextLength"}, 511)), false},
        Case{"context 512", on_manifest(set({"llm", "contextLength"}, 512)), true},
        Case{"context 262144", on_manifest(set({"llm", "contextLength"}, 262144)), true},
        Case{"context 262145", on_manifest(set({"llm", "contextLength"}, 262145)), false},
        Case{"other qualification path", on_manifest(set({"qualificationDocument", "path"}, "q.json")), false},
        Case{"no qualification artifact",
             on_manifest([](json::Object& m) { m["artifacts"].as_array().erase(m["artifacts"].as_array().begin()); }),
             false},
        Case{"duplicate in case",
             on_manifest([](json::Object& m) { m["artifacts"].as_array()[1].as_object()["path"] = "QUALIFICATION.json"; }),
             false},
        Case{"size 0", on_manifest(artifact(1, "sizeBytes", 0)), false},
        Case{"no media type", on_manifest([](json::Object& m) { m["artifacts"].as_array()[1].as_object().erase("mediaType"); }),
             false}));

// ---------------------------------------------------------------- engine release

struct EngineCase {
  const char* name;
  Edit edit;
  // Kept apart from the edit because it is needed before the edit runs: it decides the
  // executable's name, the manifest and the entry, and it is also passed to the validator.
  const char* platform;
  bool accepted;
};
void PrintTo(const EngineCase& c, std::ostream* out) { *out << c.name; }

class EngineReleaseContract : public ::testing::TestWithParam<EngineCase> {};

// Builds the entry from the same release and manifest, so the halves agree until the row's edit
// separates them.
TEST_P(EngineReleaseContract, Verdict) {
  EngineRelease release;
  const std::string platform = GetParam().platform;
  // Must happen before the manifest is made from the release. On Windows the executable needs the
  // .exe ending, which the "windows needs .exe" row takes away again.
  if (platform == "windows") release.files[0].path = "runtime/llama-server.exe";
  auto manifest = test_support::engine_manifest(release, platform);
  json::Object entry{{"engine", release.engine},
                     {"version", release.version},
                     {"platform", platform},
                     {"architecture", "x86_64"},
                     {"qualification", {{"status", "qualified"}}},
                     {"archive", manifest["archive"]}};
  // The manifest holds the bare digest while the entry gets the prefixed form. The "as made" rows
  // therefore also prove that the archives are compared by normalised digest, not by text.
  entry["archive"].as_object()["sha256"] = "sha256:" + std::string(manifest["archive"].as_object()["sha256"].as_string());
  json::Object both{{"manifest", manifest}, {"entry", entry}};
  GetParam().edit(both);
  expect_verdict(as_verdict(validate_engine_release(both["manifest"], both["entry"], platform)), GetParam().accepted);
}

// Several rules depend on the platform: schema 1.0.3 passes on Windows but not on Linux, and mode
// 511 is ignored on Windows while Linux needs a mode on each file. A commit is 40 hex digits in
// either case, so 39 letters plus "g" has the right length and still fails. The differing archive
// digest of 64 zeros is well formed, which leaves the mismatch as the reason for refusal.
INSTANTIATE_TEST_SUITE_P(
    KeldoContracts, EngineReleaseContract,
    ::testing::Values(
        EngineCase{"linux as made", [](json::Object&) {}, "linux", true},
        EngineCase{"windows as made", [](json::Object&) {}, "windows", true},
        EngineCase{"1.0.3 on windows", on_manifest(set({"schemaVersion"}, "1.0.3")), "windows", true},
        EngineCase{"1.0.3 on linux", on_manifest(set({"schemaVersion"}, "1.0.3")), "linux", false},
        EngineCase{"identity id differs", on_manifest(set({"identity", "id"}, "other")), "linux", false},
        EngineCase{"version not semver", [](json::Object& both) {
                     // Both halves change together, so they still agree and the form of the
                     // version is what gets refused.
                     both["manifest"].as_object()["identity"].as_object()["version"] = "latest";
                     both["entry"].as_object()["version"] = "latest";
                   }, "linux", false},
        EngineCase{"entry not qualified", on_entry(set({"qualification", "status"}, "pending")), "linux", false},
        EngineCase{"report path", on_manifest(set({"qualification", "report"}, "q.json")), "linux", false},
        EngineCase{"archive path", on_manifest(set({"archive", "path"}, "engine.tar")), "linux", false},
        EngineCase{"recipe digest", on_manifest(set({"recipeSha256"}, "nope")), "linux", false},
        EngineCase{"commit upper case", on_manifest(set({"upstream", "commit"}, json::Value(std::string(40, 'A')))), "linux", true},
        EngineCase{"commit with g", on_manifest(set({"upstream", "commit"}, json::Value(std::string(39, 'a') + "g"))), "linux", false},
        EngineCase{"build number 0", on_manifest(set({"upstream", "buildNumber"}, 0)), "linux", false},
        EngineCase{"archive size differs", on_entry(set({"archive", "sizeBytes"}, 1)), "linux", false},
        EngineCase{"archive digest differs", on_entry(set({"archive", "sha256"}, json::Value(std::string(64, '0')))), "linux", false},
        EngineCase{"file outside the folders", on_manifest(artifact(1, "path", "bin/tool")), "linux", false},
        EngineCase{"executable mode 420", on_manifest(artifact(0, "mode", 420)), "linux", false},
        EngineCase{"no mode on linux", on_manifest([](json::Object& m) { m["artifacts"].as_array()[1].as_object().erase("mode"); }),
                   "linux", false},
        EngineCase{"windows ignores modes", on_manifest(artifact(0, "mode", 511)), "windows", true},
        EngineCase{"windows needs .exe", on_manifest(artifact(0, "path", "runtime/llama-server")), "windows", false},
        EngineCase{"size 0 allowed", on_manifest(artifact(1, "sizeBytes", 0)), "linux", true}));

// ---------------------------------------------------------------- documents

json::Object release_manifest() {
  // The manifest that reports and evidence are checked against. It uses the default ModelRelease,
  // as the documents under test do; a different release here would make them disagree before any
  // edit.
  ModelRelease release;
  return test_support::model_manifest(release, {{"qualification.json", "{}", 420, "application/json"}});
}

// Shared by the version 2 report and the version 2 measurements. The budget has to be the integer
// 0, since the "budget 0.0" row is refused.
json::Object request_profile() {
  return {{"scope", "explicit-request"}, {"consumerDefault", false}, {"reasoning_effort", "none"},
          {"reasoning_budget_tokens", 0}, {"chat_template_kwargs", {{"enable_thinking", false}}}};
}

// Starts from the version 1 report and adds what version 2 requires. Rows assign the result over
// the report they were given and then break one part of it.
json::Object version_two_report() {
  auto report = test_support::qualification_report(ModelRelease{});
  report["schemaVersion"] = "2.0.0";
  // The version is text here, although the list entry and the manifest use the integer 7. The
  // integer form in a report is refused by a row below.
  report["identity"] = {{"model", "basic"}, {"version", "7"}, {"platform", "linux"}, {"architecture", "x86_64"}};
  json::Object memory{{"method", "process-telemetry-v1"}, {"scope", "sampled-process-budget"}};
  // Zero is enough for these figures: the "version 2 whole" row is accepted with each of them at
  // 0.
  for (auto key : {"classTargetVramBytes", "processLimitBytes", "observedPeakProcessVramBytes",
                   "observedPeakProcessRamBytes", "peakSharedGpuBytes", "peakWholeGpuBytes", "minimumAvailableRamBytes",
                   "fileSizeHeuristicBytes", "reservedHeadroomBytes"})
    memory[key] = 0;
  memory["physicalTargetDeviceTested"] = true;
  memory["exclusiveResidency"] = false;
  memory["compatibility"] = "passed";
  report["memory"] = memory;
  report["requestProfile"] = request_profile();
  report["qualityAcceptance"] = {{"decision", "accepted-with-limitations"}, {"scope", "chat"},
                                 {"limitations", json::Array{"no tools"}}};
  return report;
}

class QualificationContract : public ::testing::TestWithParam<Case> {};

// The edit reaches the report alone; the manifest is built afresh and stays valid.
TEST_P(QualificationContract, Verdict) {
  json::Object report = test_support::qualification_report(ModelRelease{});
  GetParam().edit(report);
  expect_verdict(validate_qualification_report(report, release_manifest()), GetParam().accepted);
}

// The context in the report may equal the manifest's 8192 but not exceed it, and may not be 0.
// Evidence needs at least one path and at most 100, without repeats and without a path that climbs
// out of its folder.
INSTANTIATE_TEST_SUITE_P(
    KeldoContracts, QualificationContract,
    ::testing::Values(
        Case{"version 1 as made", [](json::Object&) {}, true},
        Case{"version 1 with integer identity version",
             set({"identity"}, json::Object{{"model", "basic"}, {"version", 7}, {"platform", "linux"}, {"architecture", "x86_64"}}),
             false},
        Case{"version 2 without identity",
             [](json::Object& r) { r = version_two_report(); r.erase("identity"); }, false},
        Case{"version 2 whole", [](json::Object& r) { r = version_two_report(); }, true},
        Case{"version 2 budget 0.0",
             [](json::Object& r) { r = version_two_report(); r["requestProfile"].as_object()["reasoning_budget_tokens"] = 0.0; },
             false},
        Case{"version 2 thinking on",
             [](json::Object& r) {
               // The version 2 report must be in place before the nested change, as assigning it
               // afterwards would wipe that change out.
               r = version_two_report();
               r["requestProfile"].as_object()["chat_template_kwargs"].as_object()["enable_thinking"] = true;
             },
             false},
        Case{"version 2 no kwargs",
             [](json::Object& r) { r = version_two_report(); r["requestProfile"].as_object().erase("chat_template_kwargs"); },
             false},
        Case{"context equal to the model's", set({"capabilities", "contextLength"}, 8192), true},
        Case{"context above the model's", set({"capabilities", "contextLength"}, 8193), false},
        Case{"context 0", set({"capabilities", "contextLength"}, 0), false},
        Case{"evidence twice", set({"evidence"}, json::Array{"a.json", "a.json"}), false},
        Case{"evidence empty", set({"evidence"}, json::Array{}), false},
        Case{"evidence unsafe", set({"evidence"}, json::Array{"../a.json"}), false},
        Case{"evidence 100",
             [](json::Object& r) {
               json::Array list;
               // Gives each path its own number, e0.json to e99.json, because a repeated path
               // would be refused as a duplicate before the length limit came into play.
               for (int i = 0; i < 100; ++i) list.push_back(json::Value("e" + std::to_string(i) + ".json"));
               r["evidence"] = list;
             },
             true},
        Case{"evidence 101",
             [](json::Object& r) {
               json::Array list;
               // Again distinct names, so the 101st entry is the one thing wrong.
               for (int i = 0; i < 101; ++i) list.push_back(json::Value("e" + std::to_string(i) + ".json"));
               r["evidence"] = list;
             },
             false},
        Case{"no memory object", erase({"memory"}), false},
        Case{"result word", set({"performance", "result"}, "ok"), false}));

class EvidenceContract : public ::testing::TestWithParam<Case> {};

// The "kind" member is an instruction to this test and not part of either document: "both" checks
// the two in turn, a known kind checks that one, and any other text is passed on to the validator.
TEST_P(EvidenceContract, Verdict) {
  json::Object both{{"measurements", test_support::measurements_document(ModelRelease{})},
                    {"provenance", test_support::provenance_document(ModelRelease{})},
                    {"kind", "both"}};
  GetParam().edit(both);
  const auto release = release_manifest();
  const std::string kind(both["kind"].as_string());
  // Starts as a success, so a kind that matches neither pass of the loop would count as accepted
  // if the branch after the loop did not validate it.
  Result<void> verdict;
  for (const char* k : {"measurements", "provenance"}) {
    if (kind != "both" && kind != k) continue;
    verdict = validate_evidence_document(both[k], k, release);
    // Keeps the first refusal; without it an accepted provenance would overwrite a refused
    // measurements document.
    if (!verdict) break;
  }
  // An unknown kind is tried with a valid provenance document, so the kind itself is what must be
  // refused.
  if (kind != "both" && kind != "measurements" && kind != "provenance")
    verdict = validate_evidence_document(both["provenance"], kind, release);
  expect_verdict(verdict, GetParam().accepted);
}

// Selects the document to validate as well as editing it, so the untouched one is not checked. The
// closure keeps the bare pointer, so kind must be a string literal or live as long as the table.
Edit on(const char* kind, Edit edit) {
  return [kind, edit](json::Object& both) {
    both["kind"] = kind;
    edit(both[kind].as_object());
  };
}

// Extends the version 1 measurements to version 2, changing the first run as well as the document
// around it.
json::Object version_two_measurements() {
  auto document = test_support::measurements_document(ModelRelease{});
  document["schemaVersion"] = "2.0.0";
  auto& run = document["runs"].as_array()[0].as_object();
  run["repetitions"] = 3;
  for (auto key : {"minimumInputTokens", "prefixReusedTokens", "peakSharedGpuBytes", "peakWholeGpuBytes",
                   "minimumAvailableRamBytes"})
    run[key] = 0;
  // A fraction on purpose: unlike the byte and token counts, the sample interval need not be an
  // integer.
  run["maximumSampleIntervalMs"] = 250.5;
  run["fullGpuLayersObserved"] = false;
  run["samplingValid"] = true;
  document["requestProfile"] = request_profile();
  document["memoryProtocol"] = {{"method", "process-telemetry-v1"}, {"scope", "sampled-process-budget"},
                                {"nominalIntervalMs", 100}, {"hostDedicatedVramBytes", 1},
                                {"physicalTargetDeviceTested", true}, {"exclusiveResidency", true},
                                {"mappedHostMemoryIncludedInRam", false}, {"limitations", "none"}};
  json::Array set;
  // Three artifacts are accepted, and the "two artifacts" row shows that two are too few. Each
  // gets its own path, so none repeats another.
  for (int i = 0; i < 3; ++i)
    set.push_back(json::Object{{"path", "model/" + std::to_string(i)}, {"sizeBytes", 1}, {"sha256", std::string(64, 'a')}});
  document["artifactSet"] = set;
  return document;
}

// The prompt rate must be above zero: both 0 and -0.5 are refused. A material needs a real digest,
// since null fails, and a uri with a scheme.
INSTANTIATE_TEST_SUITE_P(
    KeldoContracts, EvidenceContract,
    ::testing::Values(
        Case{"both as made", [](json::Object&) {}, true},
        Case{"other kind", [](json::Object& both) { both["kind"] = "benchmarks"; }, false},
        Case{"no identity", on("provenance", erase({"identity"})), false},
        Case{"material sha256 null",
             on("provenance", [](json::Object& d) { d["materials"].as_array()[0].as_object()["sha256"] = nullptr; }), false},
        Case{"material with digest",
             on("provenance", [](json::Object& d) { d["materials"].as_array()[0].as_object()["sha256"] = std::string(64, 'c'); }),
             true},
        Case{"material uri without scheme",
             on("provenance", [](json::Object& d) { d["materials"].as_array()[0].as_object()["uri"] = "source/weights"; }),
             false},
        Case{"declared context differs", on("measurements", set({"declaredMaximumContextTokens"}, 4096)), false},
        Case{"prompt rate 0", on("measurements", [](json::Object& d) {
               d["runs"].as_array()[0].as_object()["promptTokensPerSecond"] = 0;
             }), false},
        Case{"prompt rate negative", on("measurements", [](json::Object& d) {
               d["runs"].as_array()[0].as_object()["promptTokensPerSecond"] = -0.5;
             }), false},
        Case{"check outcome under another key", on("measurements", [](json::Object& d) {
               d["compatibilityChecks"] = json::Array{json::Object{{"name", "load"}, {"ok", true}}};
             }), false},
        Case{"1001 runs", on("measurements", [](json::Object& d) {
               json::Array runs;
               // Copies of a valid run, so the count of 1001 is the fault. They are gathered in a
               // separate array because the source is still being read from d["runs"].
               for (int i = 0; i < 1001; ++i) runs.push_back(d["runs"].as_array()[0]);
               d["runs"] = runs;
             }), false},
        Case{"version 2 whole", on("measurements", [](json::Object& d) { d = version_two_measurements(); }), true},
        Case{"version 2 two artifacts", on("measurements", [](json::Object& d) {
               d = version_two_measurements();
               d["artifactSet"].as_array().pop_back();
             }), false},
        Case{"version 2 run without repetitions", on("measurements", [](json::Object& d) {
               d = version_two_measurements();
               d["runs"].as_array()[0].as_object().erase("repetitions");
             }), false}));

}  // namespace
