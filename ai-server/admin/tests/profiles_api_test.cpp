// The profile of one installed model, shown and replaced, over loopback HTTP.
#include "ai-server/admin/tests/admin_fixture.hpp"

#include "ai-core/catalog/catalog_rules.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// Checks how the profile of one installed model is read with GET and replaced with PUT. The
// fixture puts three engines and one model straight into the server's shared state, and the tests
// then go through HTTP. A successful save raises the revision by one and reaches profiles.json, so
// a request has to carry the revision last shown. Refused or failed saves must leave the profile
// as it was.
Offer installed_engine_offer(std::string id, std::vector<std::string> files = {}) {
  Offer engine;
  engine.id = std::move(id);
  engine.kind = "engine";
  engine.name = engine.id;
  engine.distribution = std::string(engine_distribution);
  engine.executable = "runtime/llama-server";
  for (auto& file : files) engine.artifacts.push_back(Artifact{std::move(file), 1, std::string(64, '0'), std::nullopt});
  return engine;
}

// m1 offers 32768 tokens but its model information caps it at 12000.
Offer capped_model() {
  Offer model;
  model.id = "m1";
  model.kind = "model";
  model.name = "m1";
  model.weights = "model.gguf";
  // Together with the installed list this separates two refusals: "listed-absent" is compatible
  // but not installed, while "other" is installed but not compatible.
  model.compatible_engines = {"cpu-only", "listed-absent", "gpu"};
  model.context = 32768;
  ModelInfo info;
  info.model_id = "m1";
  info.maximum_context = 12000;
  model.model_info = info;
  return model;
}

class ProfileRoutes : public ::testing::Test {
 protected:
  // The order matters: "other" comes first so that the default has to skip an incompatible engine,
  // and "cpu-only" precedes "gpu" so that it is the one chosen.
  void SetUp() override {
    std::lock_guard lock(server.state.shared->mutex);
    auto& installed = server.state.shared->value.installed;
    installed.push_back(installed_engine_offer("other"));
    installed.push_back(installed_engine_offer("cpu-only"));
    // The CUDA library among its files sets this engine apart from "cpu-only": a save with backend
    // "cuda" succeeds here and is refused there.
    installed.push_back(installed_engine_offer("gpu", {"runtime/libggml-cuda.so"}));
    installed.push_back(capped_model());
  }

  // Serves both as request body and as expected answer. Answers are compared as text, so key order
  // and the lack of spaces must match the server's compact JSON. The strings go in unescaped.
  static std::string profile(std::uint64_t revision, std::string engine = "cpu-only", std::string backend = "auto",
                             std::uint32_t context = 8192, std::uint32_t batch = 512) {
    return R"({"revision":)" + std::to_string(revision) + R"(,"engine":")" + engine + R"(","backend":")" + backend +
           R"(","device":null,"gpu_layers":0,"context":)" + std::to_string(context) +
           R"(,"threads":0,"batch":)" + std::to_string(batch) + "}";
  }

  AdminServer server;
};

TEST_F(ProfileRoutes, DefaultThenSavedRevisions) {
  auto shown = server.call("GET", "/api/v1/models/m1/profile");
  ASSERT_EQ(shown.status, 200u) << shown.body;
  const json::Value body = body_of(shown);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"profile", "model", "engine"}));
  // The first compatible engine in installed order; context min(offer, 8192).
  EXPECT_EQ(json::write_compact(body.at("profile")), profile(1));
  EXPECT_EQ(json::write_compact(body.at("model")), json::write_compact(offer_to_json_value(capped_model())));
  EXPECT_EQ(body.at("engine").at("id"), json::Value("cpu-only"));

  auto saved = server.call("PUT", "/api/v1/models/m1/profile", profile(1, "gpu", "cuda", 12000));
  ASSERT_EQ(saved.status, 200u) << saved.body;
  EXPECT_EQ(saved.body, R"({"profile":)" + profile(2, "gpu", "cuda", 12000) +
                            R"(,"applies_to":"new_jobs","pending_jobs_keep_profile":true})");
  // The same body again: it still names revision 1 while the stored profile is at 2, so it
  // conflicts even though its content equals what is stored.
  auto repeated = server.call("PUT", "/api/v1/models/m1/profile", profile(1, "gpu", "cuda", 12000));
  EXPECT_EQ(repeated.status, 409u);
  EXPECT_EQ(code_of(repeated), "REVISION_CONFLICT");
  EXPECT_EQ(server.call("PUT", "/api/v1/models/m1/profile", profile(2)).status, 200u);
  EXPECT_EQ(json::write_compact(body_of(server.call("GET", "/api/v1/models/m1/profile")).at("profile")), profile(3));
  EXPECT_EQ(json::read_json<Profiles>(platform::testing::read_file(server.data() / "profiles.json"))->at("m1").revision, 3u);
}

TEST_F(ProfileRoutes, RefusalsOfASave) {
  struct Refusal {
    std::string model;
    std::string body;
    unsigned status;
    std::string code;
  };
  // Each row changes as little as possible from an acceptable save. A context of 12001 is one past
  // the model's cap though well under its offer of 32768, and "gpu" in the path is an installed
  // id, but of an engine.
  const std::vector<Refusal> refusals{
      {"m1", profile(1, "listed-absent"), 400, "ENGINE_NOT_INSTALLED"},
      {"m1", profile(1, "other"), 400, "MODEL_ENGINE_INCOMPATIBLE"},
      {"m1", profile(1, "cpu-only", "auto", 12001), 400, "MODEL_ENGINE_INCOMPATIBLE"},
      {"m1", profile(1, "cpu-only", "cuda"), 400, "BACKEND_UNAVAILABLE"},
      {"m1", profile(1, "cpu-only", "vulkan"), 400, "BACKEND_UNAVAILABLE"},
      {"m1", profile(1, "cpu-only", "auto", 8192, 16), 400, "INVALID_PROFILE"},
      // The body is judged before the model is looked up.
      {"nothing", profile(1, "cpu-only", "auto", 8192, 16), 400, "INVALID_PROFILE"},
      {"nothing", profile(1), 400, "MODEL_NOT_INSTALLED"},
      {"gpu", profile(1), 400, "MODEL_NOT_INSTALLED"},
  };
  for (const auto& refusal : refusals) {
    auto answer = server.call("PUT", "/api/v1/models/" + refusal.model + "/profile", refusal.body);
    EXPECT_EQ(answer.status, refusal.status) << refusal.body;
    EXPECT_EQ(code_of(answer), refusal.code) << refusal.body;
  }
  // Must come before the accepted save below, which may create the file. That save still names
  // revision 1, so it also shows that no refusal moved the revision.
  EXPECT_FALSE(fs::exists(server.data() / "profiles.json"));
  EXPECT_EQ(server.call("PUT", "/api/v1/models/m1/profile", profile(1, "cpu-only", "cpu", 12000)).status, 200u)
      << "the cap itself is accepted";
}

TEST_F(ProfileRoutes, ResolutionFailuresAnswerBothRoutes) {
  // A saved profile whose engine went: neither shown nor replaced.
  {
    // The lock ends with this block, before the HTTP calls, since the server's handlers work on
    // the same state.
    std::lock_guard lock(server.state.shared->mutex);
    Profile stale = default_profile("listed-absent", 8192);
    stale.revision = 4;
    server.state.shared->value.profiles["m1"] = stale;
  }
  auto shown = server.call("GET", "/api/v1/models/m1/profile");
  EXPECT_EQ(shown.status, 503u);
  EXPECT_EQ(code_of(shown), "ENGINE_NOT_INSTALLED");
  // The request itself is acceptable, with the current revision 4 and an installed engine. The
  // refusal therefore comes from the stored profile, and answers 503 where an absent engine named
  // by the request gives 400.
  auto replaced = server.call("PUT", "/api/v1/models/m1/profile", profile(4));
  EXPECT_EQ(replaced.status, 503u);
  EXPECT_EQ(code_of(replaced), "ENGINE_NOT_INSTALLED");
  EXPECT_EQ(code_of(server.call("GET", "/api/v1/models/cpu-only/profile")), "MODEL_NOT_INSTALLED");
}

TEST_F(ProfileRoutes, FailedSaveKeepsTheProfile) {
  // A non-empty directory in the file's place makes the write fail, as a file can be neither
  // opened for writing there nor renamed over it.
  fs::create_directories(server.data() / "profiles.json" / "held");
  auto failed = server.call("PUT", "/api/v1/models/m1/profile", profile(1));
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(code_of(failed), "STORAGE_UNAVAILABLE");
  // Still the default at revision 1: the profile in memory must not run ahead of the disk when a
  // save fails.
  EXPECT_EQ(json::write_compact(body_of(server.call("GET", "/api/v1/models/m1/profile")).at("profile")), profile(1));
}

}  // namespace
}  // namespace tavrin::testing
