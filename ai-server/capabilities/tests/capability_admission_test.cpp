// Knowledge loaded from a signed cache, as start-up loads it, seen through
// the model list and job admission.
#include <gtest/gtest.h>

#include "ai-server/capabilities/capability_cache.hpp"
#include "ai-server/capabilities/capability_cache_startup.hpp"
#include "ai-server/capabilities/tests/capability_support.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::testing {
namespace {



// Both helpers go through server code: load puts a signed cache file on disk and runs the start-up
// loader, and model_entry asks the route dispatcher for the model list, so the tests see what a
// client would.
class CapabilityAdmission : public CapabilityServiceTest {
 protected:
  void load(test_support::RevisionOptions options = {}) {
    knowledge.add_revision(std::move(options));
    write_file(cache_file(), server::capability_cache_text(knowledge.cache(knowledge.latest())));
    run_sync(server::load_capability_cache(state));
    // A fatal assertion ends only this helper, not the test that called it.
    ASSERT_TRUE(entry()) << diagnostics();
  }

  json::Value model_entry() {
    server::HttpRequest request = make_request("GET", "/api/v1/inference/models");
    request.auth = Auth{"key:k", {"inference"}, false, true, true};
    server::RouteDispatch dispatch{server::route_table(), server::live_routes()};
    const server::HttpResponse response = run_sync(dispatch(state, std::move(request)));
    EXPECT_EQ(response.status, 200) << response.body;
    auto answer = json::parse_value(response.body);
    for (const auto& model : answer->at("data").as_array())
      if (model.at("id") == "basic-3") return model;
    // Reached when the list has no basic-3; the test is marked as failed and gets a default value
    // back.
    ADD_FAILURE() << response.body;
    return {};
  }
};

// Compares the capability names as a vector, so their order counts as well as their presence.
TEST_F(CapabilityAdmission, ModelListPublishesTheDocumentWithoutItsIdentity) {
  load();
  const json::Value model = model_entry();
  const json::Object& qualification = model.at("qualification").as_object();
  EXPECT_FALSE(qualification.contains("effective_identity"));
  EXPECT_EQ(qualification.at("state"), "supported");
  std::vector<std::string> names;
  for (const auto& member : qualification.at("capabilities").as_object()) names.emplace_back(member.key());
  EXPECT_EQ(names, (std::vector<std::string>{"json_schema", "text", "tools", "vision"}));
}

// Does not call load, so no cache file is read in. The comparison is with the exact compact text,
// so member order and the empty lists are fixed too.
TEST_F(CapabilityAdmission, WithoutKnowledgeTheDocumentSaysSo) {
  const json::Value model = model_entry();
  EXPECT_EQ(json::write_compact(model.at("qualification")),
            R"({"state":"unknown","reason":"CAPABILITY_KNOWLEDGE_ABSENT","profiles":[],"capabilities":{},)"
            R"("efforts":[],"continuity":false,"assertion_ids":[],"evidence_ids":[]})");
}

}  // namespace
}  // namespace tavrin::testing
