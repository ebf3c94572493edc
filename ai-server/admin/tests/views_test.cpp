// The capabilities document, the hardware view and the generation view.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai-core/files/input_file_policy.hpp"
#include "ai-server/admin/capabilities_document.hpp"
#include "ai-server/admin/hardware_views.hpp"
#include "ai-server/admin/tests/admin_support.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;
using namespace std::chrono_literals;

// Keeps the entries in document order, so comparing with a vector literal also fails when two
// entries swap places.
std::vector<std::string> texts_of(const json::Value& value) {
  std::vector<std::string> texts;
  for (const auto& entry : value.as_array()) texts.emplace_back(entry.as_string());
  return texts;
}

using Capabilities = AdminRoutes;

// Pins the public document member by member, so adding, dropping or moving one breaks the test
// until the literal here is changed on purpose. The request carries no credentials and still gets
// 200 because this test never turns on the client key requirement.
TEST_F(Capabilities, TheFixedDocument) {
  const HttpResponse answer = send("GET", "/api/v1/capabilities", "", anonymous());
  ASSERT_EQ(answer.status, 200);
  const json::Value document = body_of(answer);
  EXPECT_EQ(keys_of(document),
            (std::vector<std::string>{"api_version", "openai_subset", "features", "attachments", "responses", "locales",
                                      "per_model_capabilities", "max_body_bytes", "inference_models",
                                      "capability_knowledge"}));
  EXPECT_EQ(document.at("api_version"), "1");
  EXPECT_EQ(texts_of(document.at("openai_subset")),
            (std::vector<std::string>{"models", "chat.completions", "responses", "responses.input_tokens",
                                      "files.create", "files.retrieve", "files.delete"}));
  EXPECT_EQ(texts_of(document.at("features")),
            (std::vector<std::string>{"jobs", "sse", "text", "vision", "tools", "json_schema", "exact_token_count",
                                      "gpu_calibration", "diagnostic_logs", "backend_availability",
                                      "installation_capacity", "request_metadata", "idle_unload_disabled",
                                      "responses_stateless", "input_file"}));
  EXPECT_EQ(document.at("attachments"), input_file_policy());
  // Compared as written text, not as a value, so the order of members inside the object is pinned
  // too. The same holds for the two other nested objects below.
  EXPECT_EQ(json::write_compact(document.at("responses")),
            R"({"path":"/v1/responses","store":false,"store_false_required":true,"previous_response_id":false,)"
            R"("reasoning_context":"current_turn","reasoning_state_ttl_seconds":1800,)"
            R"("reasoning_state_survives_restart":false,"reasoning_state_requires_client_key":true,)"
            R"("streaming":"incremental_output_events","streaming_reasoning":"opaque_final_tool_state_only",)"
            R"("streaming_limits":{"batch_events":16,"native_frame_bytes":1048576,"retained_event_bytes":8388608,)"
            R"("transports_per_job":8,"transports_total":128},"jobs_api_selector":"responses"})");
  EXPECT_EQ(texts_of(document.at("locales")),
            (std::vector<std::string>{"cs", "da", "de", "en", "es", "fr", "hr", "it", "lt", "nl", "pl", "pt", "ro",
                                      "sv"}));
  EXPECT_EQ(document.at("per_model_capabilities"), true);
  // 32 MiB: 32 * 1024 * 1024 = 33554432.
  EXPECT_EQ(document.at("max_body_bytes"), 33554432);
  EXPECT_EQ(json::write_compact(document.at("inference_models")),
            R"({"path":"/api/v1/inference/models","fingerprint_header":"X-Tavrin-Model-Fingerprint"})");
  EXPECT_EQ(json::write_compact(document.at("capability_knowledge")),
            R"({"schema_major":1,"refresh_seconds":900,"offline_freshness":"unknown",)"
            R"("per_model_path":"/api/v1/inference/models","qualifications_are_conditional":true})");
  // A second request must give the same bytes, so nothing that changes with time or by request may
  // enter the body.
  EXPECT_EQ(send("GET", "/api/v1/capabilities", "", anonymous()).body, answer.body);
}

// The steps build on each other. A password alone leaves the route open to anonymous callers; only
// require_client_keys closes it. After that a missing credential gives 401, while a key that is
// known but lacks the inference scope gives 403, even with both read and configure. The
// administrator passes without such a key.
TEST_F(Capabilities, CheckedOnTheInferenceSide) {
  set_password();
  EXPECT_EQ(send("GET", "/api/v1/capabilities", "", anonymous()).status, 200);
  change_settings([](Settings& s) { s.require_client_keys = true; });
  EXPECT_EQ(send("GET", "/api/v1/capabilities", "", anonymous()).status, 401);
  EXPECT_EQ(send("GET", "/api/v1/capabilities", "", key_with({"read", "configure"})).status, 403);
  EXPECT_EQ(send("GET", "/api/v1/capabilities", "", key_with({"inference"})).status, 200);
  EXPECT_EQ(send("GET", "/api/v1/capabilities", "", administrator()).status, 200);
}

// ---------------------------------------------------------------- generation

TEST(GenerationView, OnlyACurrentSampleWithARateIsShown) {
  // Read once and used both for stamping the samples and as the view's clock, so each age is exact
  // and the 1900 ms and 2000 ms cases cannot drift with the speed of the machine.
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    bool active;
    std::optional<std::chrono::steady_clock::duration> age;  // negative: stamped later than now
    std::optional<double> rate;
    std::optional<GenerationPhase> phase;
    const char* view;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The two ages around the cutoff show that 1900 ms still counts and exactly 2000 ms does not. A
  // view without a usable rate also drops the phase, as in "phase without a rate", but a rate
  // without a phase is kept with a null phase. NaN and infinity have no JSON number form, so they
  // must end as null and not reach the writer.
  const Case cases[] = {
      {"idle", false, std::nullopt, std::nullopt, std::nullopt, R"({"tokens_per_second":null,"phase":null})"},
      {"fresh", true, 1900ms, 12.5, GenerationPhase::generation, R"({"tokens_per_second":1.25E1,"phase":"generation"})"},
      {"two seconds old", true, 2000ms, 12.5, GenerationPhase::generation, R"({"tokens_per_second":null,"phase":null})"},
      {"from the future", true, -5s, 3.0, GenerationPhase::prompt_processing,
       R"({"tokens_per_second":3E0,"phase":"prompt_processing"})"},
      {"no sample time", true, std::nullopt, 3.0, GenerationPhase::generation,
       R"({"tokens_per_second":null,"phase":null})"},
      {"ended", false, 100ms, 3.0, GenerationPhase::generation, R"({"tokens_per_second":null,"phase":null})"},
      {"phase without a rate", true, 100ms, std::nullopt, GenerationPhase::generation,
       R"({"tokens_per_second":null,"phase":null})"},
      {"zero is a rate", true, 100ms, 0.0, std::nullopt, R"({"tokens_per_second":0E0,"phase":null})"},
      {"not a number", true, 100ms, nan, GenerationPhase::generation, R"({"tokens_per_second":null,"phase":null})"},
      {"infinite", true, 100ms, inf, GenerationPhase::generation, R"({"tokens_per_second":null,"phase":null})"},
  };
  // Each case gets a new tracker, so no field set by an earlier case carries over.
  for (const auto& c : cases) {
    GenerationTracker tracker;
    tracker.active = c.active;
    // With age -5s this gives now + 5s, a stamp in the future that still counts as current.
    // Without an age the member keeps its initial state, which is what "no sample time" tests.
    if (c.age) tracker.measured_at = now - *c.age;
    tracker.tokens_per_second = c.rate;
    tracker.phase = c.phase;
    const json::Value view = generation_view(tracker, now);
    // Numbers compared by value: the writer's exponent form is its own business.
    const json::Value expected = json::parse_value(c.view).value();
    EXPECT_EQ(view, expected) << c.name << ": " << json::write_compact(view);
  }
}

// The same idle result through the HTTP route. Plain text comparison is enough here because the
// body holds no number whose written form could vary.
TEST_F(AdminRoutes, IdleGenerationRoute) {
  const HttpResponse answer = send("GET", "/api/v1/generation", "", anonymous());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"tokens_per_second":null,"phase":null})");
}

// ---------------------------------------------------------------- hardware

TEST(HardwareRecommendation, InputsThatDoNotFitCountAsAbsent) {
  // One separate GPU with 16 GiB (17179869184) and 32 GiB of system memory (34359738368).
  // Available memory is a single byte, far from the total, so mixing up the two arguments would be
  // able to show.
  const json::Value gpu = json::parse_value(
                              R"({"accelerators":[{"kind":"gpu","id":"g","memory_bytes":17179869184,"integrated":false}],)"
                              R"("discovery":{"gpu":"complete"},"memory_bytes":34359738368,"available_memory_bytes":1})")
                              .value();
  // Recommendations are compared through the JSON text they are published as, so a mismatch prints
  // readable output.
  auto form = [](const ModelRecommendation& r) { return json::write_compact(hardware_capacity_value(r)); };
  // The snapshot's "complete" for the GPU must arrive as the flag true, and both memory figures
  // unchanged.
  EXPECT_EQ(form(recommendation_of_snapshot(gpu)),
            form(ram_class_table_value(gpu.at("accelerators"), true, 34359738368u, 1)));

  struct Case {
    const char* name;
    const char* snapshot;
  };
  // Each of these must act like a missing value: -1 must not wrap to a huge unsigned number, 1.5
  // must not be cut to 1, and the text "8" must not be read as a number. Wrong container types
  // must not raise an error either.
  const Case unfit[] = {
      {"not an object", "[]"},
      {"negative", R"({"memory_bytes":-1,"available_memory_bytes":-1})"},
      {"fractional", R"({"memory_bytes":1.5,"available_memory_bytes":2.5})"},
      {"text", R"({"memory_bytes":"8","available_memory_bytes":"8","accelerators":"x","discovery":"complete"})"},
  };
  // The baseline for absent input: no accelerators, discovery not complete, both memory figures
  // zero.
  const ModelRecommendation nothing = ram_class_table_value(json::Array(), false, 0, 0);
  for (const auto& c : unfit) {
    const ModelRecommendation got = recommendation_of_snapshot(json::parse_value(c.snapshot).value());
    EXPECT_EQ(form(got), form(nothing)) << c.name;
  }
  // Discovery that is not "complete" is not complete.
  json::Value partial = gpu;
  // Only the discovery member of the copy changes. The accelerator and the memory figures must
  // still be used, with just the flag turning false.
  partial.as_object()["discovery"] = json::Object{{"gpu", "unavailable"}};
  EXPECT_EQ(form(recommendation_of_snapshot(partial)),
            form(ram_class_table_value(gpu.at("accelerators"), false, 34359738368u, 1)));
}

// Checks the member order of the view, then how it follows the engine's status value. The first
// request runs before any model is set, so runtime must be null there.
TEST_F(AdminRoutes, HardwareViewEndsWithRuntimeAndRecommendation) {
  const HttpResponse idle = send("GET", "/api/v1/hardware", "", anonymous());
  ASSERT_EQ(idle.status, 200) << idle.body;
  const json::Value hardware = body_of(idle);
  EXPECT_EQ(keys_of(hardware),
            (std::vector<std::string>{"os", "architecture", "host", "cpu", "threads", "physical_cores",
                                      "cpu_usage_percent", "memory_bytes", "available_memory_bytes",
                                      "used_memory_bytes", "accelerators", "discovery", "sampled_at", "backends",
                                      "gpu_qualification", "runtime", "model_recommendation"}));
  EXPECT_TRUE(hardware.at("runtime").is_null());
  // Recomputed from the returned document itself, so the recommendation must agree with the
  // figures the client sees beside it, and the members added at the end must not influence it.
  EXPECT_EQ(hardware.at("model_recommendation"), hardware_capacity_value(recommendation_of_snapshot(hardware)));

  const json::Value resident = json::Object{{"model", "m"}, {"engine", "e"}};
  {
    // The status value is shared with the server, so it is written under its mutex. The inner
    // scope releases the lock before the next request reads the value.
    std::lock_guard lock(state.engine->engine.status->mutex);
    state.engine->engine.status->value = resident;
  }
  const json::Value loaded = body_of(send("GET", "/api/v1/hardware", "", anonymous()));
  EXPECT_EQ(loaded.at("runtime"), resident);
  // The status route shows the same object under another name, so the two views cannot disagree
  // about what is loaded.
  EXPECT_EQ(body_of(send("GET", "/api/v1/status", "", anonymous())).at("resident"), resident);
}

}  // namespace
}  // namespace tavrin::testing
