#include "ai-server/jobs/inference_target.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {
namespace {

// Shared data with one engine and a model of the file distribution whose
// capability document tells which context it was built for.
struct Resolving {
  Resolving() {
    Offer engine;
    engine.id = "eng";
    engine.kind = "engine";
    engine.backend = "cpu";
    Offer model;
    model.id = "m1";
    model.kind = "model";
    model.compatible_engines = {"eng"};
    model.context = 8192;
    // The order matters: files_distribution_model() changes index 1, and the last error test
    // erases the first entry to remove the engine.
    shared.installed = {engine, model};
    // The lambda holds this fixture's address, so a copied or moved fixture would still log into
    // the original.
    services.build_effective_capabilities = [this](const SharedData& data, const InferenceTarget& target) {
      seen.push_back(&data == &shared ? target.model.id + "@" + std::to_string(target.profile.context)
                                      : "another shared data");
      // The size is read after the push, so the first document is build 1 and the second build 2.
      return json::Value(json::Object{{"build", seen.size()}});
    };
  }

  void files_distribution_model() { shared.installed[1].distribution = std::string(files_distribution); }

  SharedData shared;
  EngineServices services;
  std::vector<std::string> seen;
};

TEST(ResolveInferenceTarget, AppliesTheWindowThenRebuildsTheDocument) {
  Resolving r;
  r.files_distribution_model();
  auto target = resolve_inference_target(r.shared, r.services, "m1", 4096);
  ASSERT_TRUE(target) << target.error().code;
  EXPECT_EQ(target->profile.context, 4096u);
  EXPECT_EQ(target->engine.id, "eng");
  // The document in the target is the one built after the window.
  EXPECT_EQ(r.seen, (std::vector<std::string>{"m1@8192", "m1@4096"}));
  ASSERT_TRUE(target->qualification);
  EXPECT_EQ(json::write_compact(*target->qualification), R"({"build":2})");

  // With no window asked for, the profile keeps the model's own context of 8192.
  auto unchanged = resolve_inference_target(r.shared, r.services, "m1", std::nullopt);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->profile.context, 8192u);
}

// The fixture's model keeps its default distribution here, and the empty log shows that the
// builder was not even called.
TEST(ResolveInferenceTarget, OtherModelsHaveNoDocument) {
  Resolving r;
  auto target = resolve_inference_target(r.shared, r.services, "m1", 2048);
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->qualification);
  EXPECT_TRUE(r.seen.empty());
}

TEST(ResolveInferenceTarget, ErrorsOfEachStepUnchanged) {
  Resolving r;
  r.files_distribution_model();
  // "eng" is installed but is an engine, so it counts as no model; 16384 is above the model's
  // 8192.
  const struct {
    const char* model;
    std::optional<std::uint32_t> window;
    ApiError expected;
  } cases[] = {
      {"absent", std::nullopt, {"MODEL_NOT_INSTALLED", 400}},
      {"eng", std::nullopt, {"MODEL_NOT_INSTALLED", 400}},
      {"m1", 16384, {"CONTEXT_WINDOW_EXCEEDS_MODEL", 400}},
  };
  for (const auto& c : cases) {
    auto target = resolve_inference_target(r.shared, r.services, c.model, c.window);
    ASSERT_FALSE(target) << c.model;
    EXPECT_EQ(target.error(), c.expected) << c.model;
  }
  // Removing the engine leaves m1 installed, so the lookup of the model succeeds and the engine's
  // absence is what fails.
  r.shared.installed.erase(r.shared.installed.begin());
  auto no_engine = resolve_inference_target(r.shared, r.services, "m1", std::nullopt);
  ASSERT_FALSE(no_engine);
  EXPECT_EQ(no_engine.error(), (ApiError{"ENGINE_NOT_INSTALLED", 503}));
}

}  // namespace
}  // namespace tavrin::server
