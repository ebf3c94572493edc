// Capability knowledge through the built server: a data directory with the
// fixture model, the stand-in as its engine and a signed cache, the test
// build of the server trusting the fake catalog's key, and curl.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "ai-core/config/security_record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/capabilities/capability_cache.hpp"
#include "ai-server/capabilities/tests/capability_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* png = "data:image/png;base64,iVBORw0KGgpBQg==";

// members is raw JSON text without a leading comma; the comma is added only when there is
// something to join. For "reasoning_effort":"medium" the request ends in
// ],"reasoning_effort":"medium"}, and for an empty string in ]}.
std::string chat(std::string members) {
  return R"({"model":"basic-3","messages":[{"role":"user","content":"hi"}])" + (members.empty() ? "" : "," + members) +
         "}";
}

// The stand-in as the engine's executable, every artifact with real bytes.
test_support::ArtifactContents installed_contents() {
  return {{"model/weights.gguf", "GGUF stand-in weights"},
          {"model/projector.gguf", "GGUF stand-in projector"},
          {"bin/llama-server", read_file(TAVRIN_STANDIN_ENGINE)},
          {"lib/libllama.so", "stand-in library"}};
}

class CapabilityServer : public CatalogServiceTest {
 protected:
  // server_ is empty when a test never got as far as start(). Members are destroyed after this
  // body, so the process has up to 30 s to end while its home directory still exists.
  ~CapabilityServer() override {
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait(30s);
    }
  }

  // The installation, settings with logs on, one inference key, and the
  // cache file; the catalog serves what the test has published.
  void prepare(const capabilities::CapabilityCache& cache) {
    // Goes before start(), because the server finds all of this in the home directory it is given.
    // What is installed comes from the same fixture that makes the cache, so the two describe the
    // same artifacts.
    knowledge.install(home.path());
    Settings settings = default_settings();
    settings.require_client_keys = true;
    settings.diagnostic_logs = true;
    write_file(home.path() / "settings.json", json::to_pretty(settings));
    Security security = fresh_security(random_token());
    key = random_token();
    ASSERT_TRUE(insert_client_key(security, make_client_key(new_uuid_v4(), "caps", key, {"inference"}, 1)));
    write_file(home.path() / "security.json", json::to_pretty(security));
    write_file(home.path() / "capabilities" / "basic-3.json", server::capability_cache_text(cache));
  }

  void start() {
    const fs::path key_file = data.path() / "keldo-key.pem";
    // Only the public half of the key is written. The environment hands the server this file,
    // sends connections for the catalog's host to the fake service on loopback, and supplies the
    // credential for it.
    write_file(key_file, fixture.key().public_pem());
    port_ = free_port();
    const std::vector<std::string> environment{
        "TAVRIN_TEST_CA_FILE=" + catalog_test_ca().ca_file.string(),
        "TAVRIN_TEST_CONNECT_TO=" + std::string(catalog_host) + ":443:127.0.0.1:" + std::to_string(service.port()),
        "TAVRIN_TEST_KELDO_HOST=" + std::string(catalog_host),
        "TAVRIN_TEST_KELDO_CREDENTIAL=" + std::string(catalog_credential),
        "TAVRIN_TEST_KELDO_KEY_ID=" + fixture.key().key_id(),
        "TAVRIN_TEST_KELDO_PUBLIC_KEY_FILE=" + key_file.string()};
    server_.emplace(std::vector<std::string>{"--data-dir", home.path().string(), "--port", std::to_string(port_)},
                    tavrin::testing::test_server_launch(environment));
    // Blocks until the server prints its ready line, for 60 s at most, so later calls do not meet
    // a closed port. The server's error output goes into the message when the line does not come.
    ASSERT_EQ(server_->read_line(60s), "SERVER_READY port=" + std::to_string(port_) + " transport=http")
        << server_->stderr_text();
  }

  CurlResult call(std::string method, const std::string& path, std::string body = "") const {
    std::vector<std::string> args{"-X", std::move(method), "-H", "content-type: application/json", "-H",
                                  "authorization: Bearer " + key};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", std::move(body)});
    args.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return run_curl(args);
  }

  // Looks up basic-3 in the model list. When the answer is not an object or the model is not in
  // it, this adds a failure and returns a default value, so a caller must check before reading
  // members.
  json::Value qualification() const {
    const auto listed = call("GET", "/api/v1/inference/models");
    EXPECT_EQ(listed.status, 200u) << listed.body;
    const auto parsed = json::parse_value(listed.body);
    if (parsed && parsed->is_object())
      for (const auto& model : parsed->at("data").as_array())
        if (model.at("id") == "basic-3") return model.at("qualification");
    ADD_FAILURE() << listed.body;
    return {};
  }

  // "status code" of an answer, e.g. "400 CAPABILITY_UNAVAILABLE".
  std::string refusal(const std::string& body) const {
    const auto answer = call("POST", "/v1/chat/completions", body);
    return std::to_string(answer.status) + " " + error_code(server::HttpResponse{.body = answer.body});
  }

  // The bodies of the chat requests the stand-in engine received.
  std::vector<json::Value> engine_chats() const {
    std::istringstream lines(read_file(home.path() / "engines" / "engine-cpu" / "bin" / "standin-record.jsonl"));
    std::vector<json::Value> bodies;
    for (std::string line; std::getline(lines, line);) {
      const auto record = json::parse_value(line);
      // A recorded body is a string that itself holds JSON, so it is parsed a second time. One
      // that does not parse is still counted, as a default value, so the number of chats stays
      // right.
      if (record && record->at("record") == "request" && record->at("path") == "/v1/chat/completions")
        bodies.push_back(json::parse_value(record->at("body").as_string()).value_or(json::Value()));
    }
    return bodies;
  }

  std::string server_log() const { return read_file(home.path() / "diagnostics" / "server.jsonl"); }

  // Built from fixture.key(), which the base class has ready by then. start() gives the server the
  // public half of the same key, so signatures made here can be checked there.
  test_support::KnowledgeFixture knowledge{fixture.key(), catalog_host, installed_contents()};
  platform::testing::TempDir home;
  std::string key;

 private:
  unsigned short port_ = 0;
  std::optional<ServerProcess> server_;
};

TEST_F(CapabilityServer, QualifiedModelIsListedAndMediumEffortReachesTheEngineWithItsControls) {
  knowledge.add_revision();
  // The catalog offers the same revision as the cache, so a refresh while the test runs brings no
  // other knowledge.
  knowledge.publish(service, 1);
  prepare(knowledge.cache(1));
  start();

  const json::Value listed = qualification();
  ASSERT_TRUE(listed.is_object());
  EXPECT_FALSE(listed.as_object().contains("effective_identity"));
  std::vector<std::string> names;
  for (const auto& member : listed.at("capabilities").as_object()) names.emplace_back(member.key());
  // The list includes tools, although the request with a tool is refused further down: a name here
  // does not by itself mean that the capability can be used.
  EXPECT_EQ(names, (std::vector<std::string>{"json_schema", "text", "tools", "vision"}));

  const auto answered = call("POST", "/v1/chat/completions", chat(R"("reasoning_effort":"medium")"));
  ASSERT_EQ(answered.status, 200u) << answered.body;
  const auto bodies = engine_chats();
  ASSERT_EQ(bodies.size(), 1u);
  const json::Value& body = bodies[0];
  // The one word medium turns into three engine settings: thinking switched on, the effort passed
  // through, and a budget of 2048 tokens.
  EXPECT_EQ(json::write_compact(body.at("chat_template_kwargs")), R"({"enable_thinking":true})");
  EXPECT_EQ(body.at("reasoning_effort"), "medium");
  EXPECT_EQ(json::write_compact(body.at("reasoning_budget_tokens")), "2048");
  EXPECT_EQ(json::write_compact(body.at("max_tokens")), "1024");

  // No profile of the knowledge supports a tool.
  EXPECT_EQ(refusal(chat(R"("tools":[{"type":"function","function":{"name":"f"}}],"parallel_tool_calls":false)")),
            "400 CAPABILITY_SCOPE_UNQUALIFIED");
  EXPECT_EQ(engine_chats().size(), 1u);
}

TEST_F(CapabilityServer, ImageWithinAnUnsupportedVisionLimitIsRefused) {
  // The medium profile knows that vision fails for up to four images.
  knowledge.add_revision({.edit_root = [](json::Object& root) {
    json::Object& qualification = root.at("qualifications").at(0).as_object();
    qualification.at("assertions").as_array().push_back(*json::parse_value(R"({
      "id": "a-no-vision", "capability": "vision", "status": "unsupported", "outcome": "failed",
      "caseRefs": [{"evidenceId": "ev-chat", "caseId": "case-vision"}],
      "limits": [{"metric": "images", "relation": "maximum", "value": 4, "evidenceIds": ["ev-chat"]}],
      "limitations": []})"));
    // Index 1 is the medium profile. The assertion is named here as well, since the request below
    // asks for medium effort and is judged by what that profile knows.
    json::Object& medium = qualification.at("testedProfiles").at(1).as_object();
    medium.at("assertionIds").as_array().push_back(json::Value("a-no-vision"));
    medium.at("caseRefs").as_array().push_back(*json::parse_value(R"({"evidenceId": "ev-chat", "caseId": "case-vision"})"));
    root.at("evidence").at(0).at("cases").as_array().push_back(*json::parse_value(
        R"({"id": "case-vision", "outcome": "failed", "failureKind": "capability", "limitations": []})"));
  }});
  knowledge.publish(service, 1);
  prepare(knowledge.cache(1));
  start();
  // Shows that the edited knowledge was accepted, so the refusal below comes from the vision limit
  // and not from missing knowledge.
  ASSERT_EQ(qualification().at("state"), "supported") << server_log();

  // One image at medium effort: 1 is within the maximum of 4 for which vision is recorded as
  // failed, so it is refused.
  const std::string image = std::string(R"({"model":"basic-3","reasoning_effort":"medium","messages":[{"role":"user",)") +
                            R"("content":[{"type":"text","text":"what is it?"},{"type":"image_url","image_url":{"url":")" +
                            png + R"("}}]}]})";
  EXPECT_EQ(refusal(image), "400 CAPABILITY_UNAVAILABLE");
  EXPECT_TRUE(engine_chats().empty());
}

TEST_F(CapabilityServer, WithdrawnKnowledgeRefusesEveryChat) {
  knowledge.add_revision();
  knowledge.add_revision({.state = "withdrawn"});
  knowledge.publish(service, 2, "withdrawn");
  // The cache holds the withdrawn revision already, so the refusal does not depend on a refresh.
  prepare(knowledge.cache(2));
  start();
  EXPECT_EQ(refusal(chat("")), "409 CAPABILITY_QUALIFICATION_WITHDRAWN");
  EXPECT_TRUE(engine_chats().empty());
}

TEST_F(CapabilityServer, ChangedRootByteStartsTheModelWithoutKnowledge) {
  // The catalog publishes nothing, so no refresh brings the knowledge back.
  knowledge.add_revision();
  std::string root = knowledge.revision(1).root;
  root[root.size() / 2] ^= 1;
  auto cache = knowledge.cache(1);
  cache.root = base64_encode(root);
  prepare(cache);
  start();

  // The model is still listed, with unknown state and empty lists, so a rejected cache does not
  // keep the server from starting.
  EXPECT_EQ(json::write_compact(qualification()),
            R"({"state":"unknown","reason":"CAPABILITY_KNOWLEDGE_ABSENT","profiles":[],"capabilities":{},)"
            R"("efforts":[],"continuity":false,"assertion_ids":[],"evidence_ids":[]})");
  const std::string log = server_log();
  std::istringstream lines(log);
  // The checks in the loop run only on a matching line. Without this flag a log that lacks the
  // event would pass.
  bool rejected = false;
  for (std::string line; std::getline(lines, line);) {
    const auto event = json::parse_value(line);
    if (event && event->at("event") == "capability_cache_rejected") {
      rejected = true;
      EXPECT_EQ(event->at("model"), "basic-3");
      EXPECT_EQ(event->at("code"), "INVALID_CAPABILITY_KNOWLEDGE");
    }
  }
  EXPECT_TRUE(rejected) << log;
}

}  // namespace
}  // namespace tavrin::testing
