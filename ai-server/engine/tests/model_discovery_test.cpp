/*
 * Sends GET requests for the inference model listing through the route dispatch and checks the
 * JSON that comes back. Small builders make engine and model offers, a test installs them in the
 * shared state, and the helpers send the query and unpack the "data" array. The fixture replaces
 * the function that builds capability documents with a lookup in a map that also counts its calls,
 * so tests can both choose a document and see how often one was asked for. Offers have to be
 * installed before the request, since the answer is drawn from the state at that moment.
 */
#include "ai-server/engine/model_discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/json_support.hpp"

namespace tavrin::server {
namespace {

using tavrin::testing::make_request;
using tavrin::testing::run_sync;

// The default id is the one model_offer names as compatible, and the platform is the machine's
// own, so the two offers resolve together unless a test breaks the pair.
Offer engine_offer(std::string id = "eng") {
  Offer engine;
  engine.id = std::move(id);
  engine.kind = "engine";
  engine.version = "2.0.0";
  engine.sha256 = std::string(64, 'e');
  engine.platform = std::string(own_platform);
  engine.backend = "cpu";
  return engine;
}

// The context of 8192 is what the listing shows as default_context as long as no profile is saved.
// An empty capability list is a case of its own: it reads as "unknown", not as "unsupported".
Offer model_offer(std::string id, std::vector<std::string> capabilities = {"text"}) {
  Offer model;
  model.id = std::move(id);
  model.kind = "model";
  model.version = "1.0.0";
  model.sha256 = std::string(64, 'a');
  model.compatible_engines = {"eng"};
  model.capabilities = std::move(capabilities);
  model.context = 8192;
  return model;
}

// Claims four capabilities on purpose, so that a listing which took the package's word for them
// would show it.
Offer files_model(std::string id) {
  Offer model = model_offer(std::move(id), {"text", "vision", "tools", "json_schema"});
  model.distribution = std::string(files_distribution);
  return model;
}

using tavrin::testing::parse_json;

// The state of a server with the models a test installs; the capability
// documents come from the shared data's capability map, as the seam finds them.
class ModelDiscovery : public ::testing::Test {
 protected:
  ModelDiscovery() : state(tavrin::testing::make_test_state(folder.path())) {
    // The services are copied, changed and put in place as a whole, so the other functions keep
    // what make_test_state gave them.
    auto services = std::make_shared<EngineServices>(*state.engine_services);
    // The lambda holds copies of the shared pointers and not the fixture, so it sees later changes
    // to the map and the test sees its count.
    services->build_effective_capabilities = [builds = builds, documents = documents](const SharedData&,
                                                                                        const InferenceTarget& target) {
      // Calls that find no document are counted too; they answer a null JSON value.
      ++*builds;
      const auto found = documents->find(target.model.id);
      return found == documents->end() ? json::Value() : found->second;
    };
    state.engine_services = std::move(services);
  }

  // Replaces the whole list, keeping the given order, which the listing follows. Saved profiles
  // are left alone.
  void install(std::vector<Offer> offers) {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed = std::move(offers);
  }

  // The caller's rights are set directly on the request, so no key is looked up here. The default
  // caller holds "inference"; a test about access passes its own Auth.
  HttpResponse get(std::string target, Auth auth = Auth{"key:k", {"inference"}, false, true, true}) {
    HttpRequest request = make_request("GET", std::move(target));
    request.auth = std::move(auth);
    return run_sync(dispatch(state, std::move(request)));
  }

  // The answer's entries; the test fails when the answer is not a 200.
  json::Array entries(std::string target) {
    const HttpResponse response = get(std::move(target));
    EXPECT_EQ(response.status, 200) << response.body;
    auto answer = json::parse_value(response.body);
    // An unreadable answer gives an empty list, so the caller goes on to its own expectations
    // instead of reading from a failed parse.
    if (!answer || !answer->is_object()) return {};
    return answer->at("data").as_array();
  }

  // EXPECT is used because ASSERT cannot return from a function with a value. The empty case is
  // handled apart, as front() on an empty array is undefined.
  json::Object only_entry(std::string target) {
    json::Array data = entries(std::move(target));
    EXPECT_EQ(data.size(), 1u);
    return data.empty() ? json::Object() : data.front().as_object();
  }

  // Has to stay above state: members are initialised in the order of their declaration, and state
  // is built from this path. Destruction runs the other way, so the folder outlives the state.
  platform::testing::TempDir folder;
  AppState state;
  std::shared_ptr<std::atomic<int>> builds = std::make_shared<std::atomic<int>>(0);
  // The capability documents the seam answers, by model id.
  std::shared_ptr<std::map<std::string, json::Value>> documents = std::make_shared<std::map<std::string, json::Value>>();
  RouteDispatch dispatch{route_table(), live_routes()};
};

TEST_F(ModelDiscovery, NoModelIsAnEmptyList) {
  // An engine alone is installed, and it does not count as an entry. The whole body is compared,
  // which also fixes the order of its members.
  install({engine_offer()});
  const HttpResponse response = get("/api/v1/inference/models");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.body, R"({"data":[],"discovery_loads_model":false,"discovery_proves_inference":false})");
}

TEST_F(ModelDiscovery, QueryRules) {
  install({engine_offer(), model_offer("m1")});
  // 128 characters is the longest id that is well formed. As it stands it gets as far as the
  // lookup and is not installed; with one more "x" it is refused as malformed.
  const std::string long_id(128, 'x');
  // The id is judged after decoding, so "%2E%2E" fails just like "..". "eng" is installed but is
  // no model, hence not found. A window needs a model beside it and runs from 512 to 262144, both
  // included. 262144 for m1 still answers 200 although the model has only 8192: too large a window
  // is told in the entry, not by the status.
  const struct {
    std::string query;
    unsigned status;
    std::string code;  // "" for a listing
  } cases[] = {
      {"?model=", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=" + long_id + "x", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=.", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=..", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=%2E%2E", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=a/b", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=a%2Fb", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=%C3%A9", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=a+b", 400, "INVALID_MODEL_DISCOVERY"},
      {"?context_window=4096", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=m1&context_window=511", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=m1&context_window=262145", 400, "INVALID_MODEL_DISCOVERY"},
      // A malformed id is refused before its window is looked at, and before
      // it is looked up.
      {"?model=..&context_window=1", 400, "INVALID_MODEL_DISCOVERY"},
      {"?model=" + long_id, 400, "MODEL_NOT_INSTALLED"},
      {"?model=.hidden", 400, "MODEL_NOT_INSTALLED"},
      {"?model=a..b", 400, "MODEL_NOT_INSTALLED"},
      {"?model=eng", 400, "MODEL_NOT_INSTALLED"},
      {"?model=m1&context_window=512", 200, ""},
      {"?model=m1&context_window=262144", 200, ""},
      {"?context_window=4096&model=m1", 200, ""},
      {"?model=m1", 200, ""},
      {"", 200, ""},
  };
  for (const auto& c : cases) {
    const HttpResponse response = get("/api/v1/inference/models" + c.query);
    EXPECT_EQ(response.status, c.status) << c.query;
    EXPECT_EQ(tavrin::testing::error_code(response), c.code) << c.query;
  }
}

// Access is decided on the head, before anything of the request is decoded.
TEST_F(ModelDiscovery, UnreadableQueryIsRefusedAsPlainTextAfterAccess) {
  install({engine_offer(), model_offer("m1")});
  Settings settings = state.settings();
  // With client keys required, the anonymous caller below has no right to the listing, while the
  // default caller still has.
  settings.require_client_keys = true;
  state.shared->value.settings.replace(settings);
  const Auth anonymous{"ip:127.0.0.1", {}, false, false, true};
  // These fail while the query is being read: an unknown name, a repeated one, and windows that
  // are no unsigned 32-bit number. 4294967296 is 2^32, one more than fits. A window of 511 can be
  // read and so gets the JSON error of QueryRules instead.
  for (std::string query : {"?other=1", "?model=m1&model=m1", "?model=m1&context_window=abc",
                            "?model=m1&context_window=4294967296", "?model=m1&context_window=-1"}) {
    const HttpResponse response = get("/api/v1/inference/models" + query);
    EXPECT_EQ(response.status, 400) << query;
    EXPECT_TRUE(response.body.starts_with("Failed to deserialize query string")) << query << ": " << response.body;
    // The same broken query from a caller without rights answers ACCESS_DENIED, which shows that
    // access comes before decoding.
    EXPECT_EQ(tavrin::testing::error_code(get("/api/v1/inference/models" + query, anonymous)), "ACCESS_DENIED") << query;
  }
}

TEST_F(ModelDiscovery, ResolvedEntryOfAPackageModel) {
  Offer model = model_offer("m1");
  model.model_info = ModelInfo{};
  model.model_info->model_id = "family/m1";
  model.model_info->quantization = "Q4_K_M";
  // Three different figures, 8192, 32768 and 16384, so that default, maximum and qualified context
  // cannot be mixed up unnoticed.
  model.model_info->maximum_context = 32768;
  model.model_info->qualification = parse_json(R"({"capabilities":{"contextLength":16384}})");
  install({engine_offer(), model});

  const json::Object entry = only_entry("/api/v1/inference/models");
  // Compared as a sequence, so moving a member in the entry fails here even if its value is right.
  std::vector<std::string> keys;
  for (const auto& member : entry) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "identity", "capabilities", "qualification", "reasoning",
                                            "default_context", "context", "maximum_context", "qualified_context",
                                            "technical_limits", "qualification_scope", "attachments", "engine",
                                            "can_submit", "reason", "model_fingerprint"}));
  // Everything but the fingerprint, as written.
  json::Object rest = entry;
  // The fingerprint is checked for its form alone, 64 lower-case hexadecimal digits. It is the
  // last member, so taking it out leaves the order of the others as it was.
  const std::string fingerprint(rest.at("model_fingerprint").as_string());
  rest.erase("model_fingerprint");
  // The model lists "text" alone, so the other capabilities are "unsupported". The window's upper
  // limit is the model's maximum of 32768, not its default of 8192. The engine's identity has the
  // same members as the model's, with null where it has nothing to say.
  EXPECT_EQ(
      json::write_compact(rest),
      R"({"id":"m1","identity":{"id":"m1","version":"1.0.0","sha256":")" + std::string(64, 'a') +
          R"(","llm":"family/m1","quantization":"Q4_K_M"},)"
          R"("capabilities":{"text":"supported","vision":"unsupported","json_schema":"unsupported","tools":"unsupported"},)"
          R"("qualification":null,"reasoning":{"state":"unknown","efforts":[],"continuity":false,"evidence":null},)"
          R"("default_context":8192,"context":8192,"maximum_context":32768,"qualified_context":16384,)"
          R"("technical_limits":{"context_window":{"minimum":512,"maximum":32768},)"
          R"("max_output_tokens":{"minimum":1,"maximum":131072},"context_safety_margin_tokens":128},)"
          R"("qualification_scope":"published_evidence_not_local_guarantee",)"
          R"("attachments":{"text":"supported","images":"unsupported","requires_image_count_qualification":false,)"
          R"("limits":{"file_bytes":4194304,"input_files":8,"input_file_bytes":16777216,"owner_bytes":268435456,)"
          R"("owner_files":100,"total_bytes":1073741824,"total_files":1000,"concurrent_uploads":4}},)"
          R"("engine":{"id":"eng","version":"2.0.0","sha256":")" + std::string(64, 'e') +
          R"(","llm":null,"quantization":null},"can_submit":true,"reason":null})");
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // No document was asked for: the model is not of the file distribution.
  EXPECT_EQ(*builds, 0);
}

TEST_F(ModelDiscovery, UnresolvedEntries) {
  // Three ways to stay unresolved: "small" will be asked for too large a window, and the other two
  // name an engine that is not installed.
  Offer small = model_offer("small", {});
  Offer orphan = model_offer("orphan", {"text", "vision"});
  orphan.compatible_engines = {"missing"};
  Offer files = files_model("files");
  files.compatible_engines = {"missing"};
  install({engine_offer(), small, orphan, files});

  // 16384 is more than the 8192 the model offers. The engine does match, so the default context is
  // still known; only what depends on the refused window is null.
  const json::Object exceeded = only_entry("/api/v1/inference/models?model=small&context_window=16384");
  EXPECT_EQ(exceeded.at("can_submit"), false);
  EXPECT_EQ(exceeded.at("reason"), "CONTEXT_WINDOW_EXCEEDS_MODEL");
  EXPECT_EQ(exceeded.at("default_context"), 8192);
  EXPECT_EQ(exceeded.at("maximum_context"), 8192);
  EXPECT_EQ(exceeded.at("technical_limits").at("context_window").at("maximum"), 8192);
  for (const char* key : {"context", "engine", "reasoning", "qualification", "model_fingerprint", "qualified_context"})
    EXPECT_TRUE(exceeded.at(key).is_null()) << key;
  // An empty package list says nothing.
  EXPECT_EQ(json::write_compact(exceeded.at("capabilities")),
            R"({"text":"unknown","vision":"unknown","json_schema":"unknown","tools":"unknown"})");
  EXPECT_EQ(exceeded.at("attachments").at("text"), "unknown");
  EXPECT_EQ(exceeded.at("attachments").at("images"), "unknown");

  const json::Object no_engine = only_entry("/api/v1/inference/models?model=orphan");
  EXPECT_EQ(no_engine.at("reason"), "ENGINE_NOT_INSTALLED");
  // Without an engine there is no default context either, unlike in the entry above.
  EXPECT_TRUE(no_engine.at("default_context").is_null());
  EXPECT_EQ(json::write_compact(no_engine.at("capabilities")),
            R"({"text":"supported","vision":"supported","json_schema":"unsupported","tools":"unsupported"})");

  // The file distribution's package list is never believed.
  const json::Object files_entry = only_entry("/api/v1/inference/models?model=files");
  EXPECT_EQ(json::write_compact(files_entry.at("capabilities")),
            R"({"text":"unknown","vision":"unknown","json_schema":"unknown","tools":"unknown"})");
  EXPECT_EQ(files_entry.at("attachments").at("text"), "unknown");
  EXPECT_EQ(files_entry.at("attachments").at("images"), "unknown");
  // Only published evidence holds images to a qualified count; a model without it has them
  // counted by its engine.
  EXPECT_EQ(files_entry.at("attachments").at("requires_image_count_qualification"), true);
  EXPECT_EQ(no_engine.at("attachments").at("requires_image_count_qualification"), false);
}

TEST_F(ModelDiscovery, FileDistributionModelsShowTheirDocument) {
  Offer files = files_model("files");
  // Its own package qualification is not consulted.
  files.model_info = ModelInfo{};
  files.model_info->qualification = parse_json(R"({"capabilities":{"contextLength":16384}})");
  install({engine_offer(), files});
  {
    // The map has no lock of its own, so it is changed under the mutex of the shared state.
    std::lock_guard lock(state.shared->mutex);
    (*documents)["files"] = parse_json(
        R"({"state":"supported","reason":null,"profiles":[],"capabilities":{"json_schema":"unsupported","text":"supported"},)"
        R"("efforts":["medium"],"continuity":true,"context_measured":true,"evidence":{"revision":2,"sha256":"d1","schema_version":1},)"
        R"("effective_identity":{"profiles":[]}})");
  }
  const json::Object entry = only_entry("/api/v1/inference/models?model=files&context_window=4096");
  // The document has no word on vision and tools, so they are "unknown". The order is the
  // listing's own, not the document's, which names json_schema first.
  EXPECT_EQ(json::write_compact(entry.at("capabilities")),
            R"({"text":"supported","vision":"unknown","json_schema":"unsupported","tools":"unknown"})");
  EXPECT_EQ(json::write_compact(entry.at("attachments").at("text")), R"("supported")");
  // Attachments pass on what the document holds: with no vision member, images is null here, while
  // the capabilities above turn the same gap into "unknown".
  EXPECT_TRUE(entry.at("attachments").at("images").is_null());
  // The document is shown as it is except for effective_identity, which is left out.
  EXPECT_EQ(json::write_compact(entry.at("qualification")),
            R"({"state":"supported","reason":null,"profiles":[],"capabilities":{"json_schema":"unsupported","text":"supported"},)"
            R"("efforts":["medium"],"continuity":true,"context_measured":true,"evidence":{"revision":2,"sha256":"d1","schema_version":1}})");
  // Drawn from the same document, with the evidence shortened to its digest: "d1" becomes
  // "sha256:d1".
  EXPECT_EQ(json::write_compact(entry.at("reasoning")),
            R"({"state":"supported","efforts":["medium"],"continuity":true,"evidence":"sha256:d1","reason":null})");
  EXPECT_EQ(entry.at("context"), 4096);
  EXPECT_EQ(entry.at("default_context"), 8192);
  // A measured context qualifies the window that was asked for, 4096, and not the 16384 of the
  // package.
  EXPECT_EQ(entry.at("qualified_context"), 4096);
  // Base resolution, then the resolution with the window and its rebuilt document.
  EXPECT_EQ(*builds, 3);

  {
    std::lock_guard lock(state.shared->mutex);
    (*documents)["files"].as_object()["context_measured"] = "yes";
  }
  // Only a real true counts as measured. The text "yes" leaves the qualified context null.
  EXPECT_TRUE(only_entry("/api/v1/inference/models?model=files").at("qualified_context").is_null());
}

TEST_F(ModelDiscovery, PackageQualifiedContext) {
  const struct {
    const char* qualification;  // nullptr: no model details
    std::string expected;
  } cases[] = {
      {R"({"capabilities":{"contextLength":32768}})", "32768"},
      {R"({"capabilities":{"contextLength":0}})", "0"},
      {R"({"capabilities":{"contextLength":32768.0}})", "null"},
      {R"({"capabilities":{"contextLength":3.2e4}})", "null"},
      {R"({"capabilities":{"contextLength":-1}})", "null"},
      {R"({"capabilities":{"contextLength":"32768"}})", "null"},
      {R"({"capabilities":[32768]})", "null"},
      {R"({"contextLength":32768})", "null"},
      {"null", "null"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) {
    Offer model = model_offer("m1");
    // Unresolved models show it too.
    Offer orphan = model_offer("orphan");
    orphan.compatible_engines = {"missing"};
    // nullptr leaves the model without details, which differs from the "null" row, where details
    // exist and their qualification is a JSON null.
    if (c.qualification) {
      model.model_info = ModelInfo{};
      model.model_info->qualification = parse_json(c.qualification);
      orphan.model_info = model.model_info;
    }
    install({engine_offer(), model, orphan});
    const json::Array data = entries("/api/v1/inference/models");
    ASSERT_EQ(data.size(), 2u);
    // The first entry is the resolved model and the second the orphan. The message replaces
    // nullptr with "none", since streaming a null C string is undefined.
    EXPECT_EQ(json::write_compact(data[0].at("qualified_context")), c.expected) << (c.qualification ? c.qualification : "none");
    EXPECT_EQ(json::write_compact(data[1].at("qualified_context")), c.expected) << (c.qualification ? c.qualification : "none");
  }
}

TEST_F(ModelDiscovery, ListsModelsInInstalledOrderAndFollowsChanges) {
  // "b" comes before "a" and an engine stands between them, so a sorted list or a counted engine
  // would show.
  install({model_offer("b"), engine_offer(), model_offer("a")});
  json::Array data = entries("/api/v1/inference/models");
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].at("id"), "b");
  EXPECT_EQ(data[1].at("id"), "a");

  const std::string first(only_entry("/api/v1/inference/models?model=a").at("model_fingerprint").as_string());
  // Asking again gives the same fingerprint, while the next line's window of 4096 in place of 8192
  // gives another.
  EXPECT_EQ(only_entry("/api/v1/inference/models?model=a").at("model_fingerprint"), json::Value(first));
  EXPECT_NE(only_entry("/api/v1/inference/models?model=a&context_window=4096").at("model_fingerprint"), json::Value(first));
  // The profile's own context as the window changes nothing.
  EXPECT_EQ(only_entry("/api/v1/inference/models?model=a&context_window=8192").at("model_fingerprint"), json::Value(first));

  // A saved profile shows at the next call.
  Profile profile;
  profile.revision = 2;
  profile.engine = "eng";
  profile.backend = "cpu";
  profile.context = 2048;
  profile.batch = 512;
  {
    std::lock_guard lock(state.shared->mutex);
    // Profiles are kept by model id. The models are not installed again, so the new figures can
    // come only from reading the state afresh.
    state.shared->value.profiles["a"] = profile;
  }
  const json::Object changed = only_entry("/api/v1/inference/models?model=a");
  // The profile's 2048 takes the place of the model's 8192, and the fingerprint changes with it.
  EXPECT_EQ(changed.at("default_context"), 2048);
  EXPECT_NE(changed.at("model_fingerprint"), json::Value(first));
}

}  // namespace
}  // namespace tavrin::server
