#include "ai-server/engine/backend_verification.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in as an engine package with both GPU runtimes, its device
// listing the default one (CUDA0 only), and clocks the test moves.
class BackendVerification : public ::testing::Test {
 protected:
  BackendVerification() {
    for (const char* runtime : {"runtime/libggml-cuda.so", "runtime/libggml-vulkan.so"}) {
      std::ofstream(fx.engine_dir / runtime, std::ios::binary) << "runtime " << runtime;
      // The artifact is described from the file just written, so the file must exist first, and a
      // later change to it no longer matches the offer.
      fx.engine_offer.artifacts.push_back(tavrin::testing::artifact_of(fx.engine_dir, runtime));
    }
    fx.engine_offer.distribution = std::string(engine_distribution);
    fx.engine_offer.sha256 = std::string(64, 'f');
    install({fx.engine_offer, fx.model_offer});
    // The lambdas hold their own shared pointers to the counters, so the clocks stay valid for as
    // long as the state keeps them, and advance moves them from outside.
    fx.state.backend_check->now = [monotonic = monotonic] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(monotonic->load()));
    };
    fx.state.clock = [wall = wall] { return wall->load(); };
  }

  void install(std::vector<Offer> offers) {
    std::lock_guard lock(fx.state.shared->mutex);
    fx.state.shared->value.installed = std::move(offers);
  }

  // The wall clock moves in whole seconds and drops the rest: advance(1ms) ages the cache by a
  // millisecond but leaves checked_at's clock where it was.
  void advance(std::chrono::milliseconds by) {
    *monotonic += by.count();
    *wall += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(by).count());
  }

  Result<json::Value> verify(std::string model = "m1", std::optional<std::string> engine = std::nullopt) {
    return fx.run(verify_model_backends(fx.state, std::move(model), std::move(engine)));
  }

  // The answer's compact text; the error's code when it failed.
  std::string verify_text(std::string model = "m1", std::optional<std::string> engine = std::nullopt) {
    auto answer = verify(std::move(model), std::move(engine));
    return answer ? json::write_compact(*answer) : answer.error().code;
  }

  std::string backends_of(const Result<json::Value>& answer) {
    return answer ? json::write_compact(answer->at("backends")) : answer.error().code;
  }

  // Counts the starts whose arguments are exactly the program and --list-devices, so engines
  // started to serve a model are not counted. The count covers the whole test, so later checks
  // compare against a running total.
  std::size_t listings() const {
    std::size_t count = 0;
    for (const json::Value& start : fx.starts()) {
      const auto& argv = start.at("argv").as_array();
      if (argv.size() == 2 && argv[1] == "--list-devices") ++count;
    }
    return count;
  }

  tavrin::testing::EngineFixture fx;
  std::shared_ptr<std::atomic<std::int64_t>> monotonic = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  std::shared_ptr<std::atomic<std::uint64_t>> wall = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000);
};

constexpr const char* only_cuda0 =
    R"([{"backend":"cpu","availability":"available","reason":"NATIVE_RUNTIME_AVAILABLE","devices":[]},)"
    R"({"backend":"cuda","availability":"available","reason":"NATIVE_DEVICE_DISCOVERED","devices":["CUDA0"]},)"
    R"({"backend":"vulkan","availability":"unavailable","reason":"NO_RUNTIME_DEVICE","devices":[]}])";

std::string all_three(std::string_view availability, std::string_view reason) {
  std::string out = "[";
  for (std::string_view backend : {"cpu", "cuda", "vulkan"}) {
    // The text holds just the opening bracket before the first entry, so a size above 1 means that
    // a comma is due.
    if (out.size() > 1) out += ",";
    out += R"({"backend":")" + std::string(backend) + R"(","availability":")" + std::string(availability) +
           R"(","reason":")" + std::string(reason) + R"(","devices":[]})";
  }
  return out + "]";
}

TEST_F(BackendVerification, TheWholeAnswerAfterAListing) {
  EXPECT_EQ(verify_text(),
            R"({"model":"m1","engine":"standin","engine_sha256":")" + std::string(64, 'f') +
                R"(","pair_compatible":true,"configured_backend":null,"backends":)" + only_cuda0 +
                R"(,"checked_at":1700000000,"discovery_loads_model":false,"discovery_proves_inference":false,"resident":null})");
  EXPECT_EQ(listings(), 1u);
}

TEST_F(BackendVerification, OneCheckStandsForFifteenSeconds) {
  ASSERT_TRUE(verify());
  advance(10s);
  auto second = verify();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("checked_at"), 1'700'000'000);
  advance(5s);  // 15.000 s after the check: still the same one
  EXPECT_EQ(verify()->at("checked_at"), 1'700'000'000);
  EXPECT_EQ(listings(), 1u);

  // The age is now 15.001 s, which is past the limit. The wall clock has gained 10 + 5 + 0
  // seconds, hence the checked_at that ends in 015.
  advance(1ms);
  EXPECT_EQ(verify()->at("checked_at"), 1'700'000'015);
  EXPECT_EQ(listings(), 2u);

  // Another layout revision is another key.
  fx.state.paths->storage.revision += 1;
  // The clocks have not moved since the last check, so only the changed key can cause this third
  // listing.
  EXPECT_EQ(backends_of(verify()), only_cuda0);
  EXPECT_EQ(listings(), 3u);
  // So is another package digest.
  fx.engine_offer.sha256 = std::string(64, '0');
  install({fx.engine_offer, fx.model_offer});
  EXPECT_EQ(backends_of(verify()), only_cuda0);
  EXPECT_EQ(listings(), 4u);
}

TEST_F(BackendVerification, ChecksRunOneAtATime) {
  // The slow listing keeps the first check running while the second request arrives; a quick one
  // could end before the two overlap.
  fx.write_scenario(R"({"listing":{"sleep_ms":500}})");
  using namespace boost::asio::experimental::awaitable_operators;
  // The coroutine reaches the fixture through the lambda's captured this. The lambda object lives
  // until the end of this whole statement, so it outlasts the run that awaits both checks.
  auto both = fx.run([this]() -> boost::asio::awaitable<std::tuple<Result<json::Value>, Result<json::Value>>> {
    auto first = verify_model_backends(fx.state, "m1", std::nullopt);
    auto second = verify_model_backends(fx.state, "m1", std::nullopt);
    auto together = std::move(first) && std::move(second);
    co_return co_await std::move(together);
  }());
  ASSERT_TRUE(std::get<0>(both));
  ASSERT_TRUE(std::get<1>(both));
  // The clocks stand still, so two separate checks could give equal texts as well; the listing
  // count below settles it.
  EXPECT_EQ(json::write_compact(*std::get<0>(both)), json::write_compact(*std::get<1>(both)));
  // The later one waited for the earlier one's check and took its outcome.
  EXPECT_EQ(listings(), 1u);
}

TEST_F(BackendVerification, FailedChecksAreReportedAndCached) {
  fx.write_scenario(R"({"listing":{"exit_status":1}})");
  EXPECT_EQ(backends_of(verify()), all_three("unknown", "GPU_DISCOVERY_FAILED"));
  // Cached like a success: the mended listing is not run within 15 s.
  fx.write_scenario("{}");
  // Exactly 15 s is still inside the cache time, so the failure is repeated although the scenario
  // now works; one more second ends it.
  advance(15s);
  EXPECT_EQ(backends_of(verify()), all_three("unknown", "GPU_DISCOVERY_FAILED"));
  EXPECT_EQ(listings(), 1u);
  advance(1s);
  EXPECT_EQ(backends_of(verify()), only_cuda0);

  // A listing that outlasts its limit.
  fx.state.engine->times.listing_limit = 300ms;
  fx.write_scenario(R"({"listing":{"sleep_ms":20000}})");
  advance(16s);
  EXPECT_EQ(backends_of(verify()), all_three("unknown", "GPU_DISCOVERY_FAILED"));

  // An altered package is never run.
  fx.write_scenario("{}");
  const std::size_t before = listings();
  // The appended bytes make the file differ from the artifact recorded in the constructor. The
  // offer is unchanged, so only a check of the files can notice.
  std::ofstream(fx.engine_dir / "runtime" / "libggml-cuda.so", std::ios::app) << "altered";
  advance(16s);
  EXPECT_EQ(backends_of(verify()), all_three("unknown", "ENGINE_VERIFICATION_FAILED"));
  EXPECT_EQ(listings(), before);
}

TEST_F(BackendVerification, ChoiceOfTheEngine) {
  Offer other = fx.engine_offer;
  other.id = "other";
  Offer no_engines = fx.model_offer;
  no_engines.id = "bare";
  no_engines.compatible_engines = {};
  Offer listed_only = fx.model_offer;
  listed_only.id = "listed";
  listed_only.compatible_engines = {"absent", "standin"};
  Offer absent_only = fx.model_offer;
  absent_only.id = "absent-only";
  absent_only.compatible_engines = {"absent", "gone"};
  install({fx.engine_offer, other, fx.model_offer, no_engines, listed_only, absent_only});

  // With no engine to choose, the engine, its digest and the compatibility are all null;
  // pair_compatible is not false, because there is no pair to judge.
  auto bare = verify("bare");
  ASSERT_TRUE(bare);
  EXPECT_EQ(json::write_compact(*bare),
            R"({"model":"bare","engine":null,"engine_sha256":null,"pair_compatible":null,"configured_backend":null,"backends":)" +
                all_three("unavailable", "ENGINE_NOT_INSTALLED") +
                R"(,"checked_at":1700000000,"discovery_loads_model":false,"discovery_proves_inference":false,"resident":null})");

  auto incompatible = verify("m1", "other");
  ASSERT_TRUE(incompatible);
  EXPECT_EQ(incompatible->at("engine"), "other");
  EXPECT_EQ(incompatible->at("pair_compatible"), false);
  EXPECT_EQ(json::write_compact(incompatible->at("backends")), all_three("unavailable", "MODEL_ENGINE_INCOMPATIBLE"));

  // The first installed one of the compatible list, else the first listed.
  EXPECT_EQ(verify("listed")->at("engine"), "standin");
  // Neither listed engine is installed, so the answer names the first and has no digest. The pair
  // still counts as compatible, because the model's list alone decides that.
  auto absent = verify("absent-only");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->at("engine"), "absent");
  EXPECT_TRUE(absent->at("engine_sha256").is_null());
  EXPECT_EQ(absent->at("pair_compatible"), true);
  EXPECT_EQ(json::write_compact(absent->at("backends")), all_three("unavailable", "ENGINE_NOT_INSTALLED"));
  EXPECT_EQ(listings(), 1u);  // only "listed" ran the engine

  // A profile names the engine and its backend.
  Profile profile = fx.profile("cuda");
  {
    std::lock_guard lock(fx.state.shared->mutex);
    fx.state.shared->value.profiles["m1"] = profile;
  }
  auto configured = verify("m1");
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->at("configured_backend"), "cuda");
  // Asking for another engine leaves the profile's backend out of the answer.
  EXPECT_TRUE(verify("m1", "other")->at("configured_backend").is_null());
}

TEST_F(BackendVerification, ModelsOfTheCachedCatalogAndRefusals) {
  Offer offered = fx.model_offer;
  offered.id = "offered";
  {
    std::lock_guard lock(fx.state.shared->mutex);
    // The offered model is in the catalog but not among the installed offers, so this shows that a
    // model need not be installed to be checked.
    fx.state.shared->value.catalog = Catalog{1, "tavrin", {offered, fx.engine_offer}};
  }
  EXPECT_EQ(backends_of(verify("offered")), only_cuda0);
  // An engine of that id in the catalog is no model.
  EXPECT_EQ(verify_text("standin"), "UNKNOWN_MODEL");
  EXPECT_EQ(verify("nowhere").error(), (ApiError{"UNKNOWN_MODEL", 404}));

  // An engine id must be 1 to 128 characters long and neither a dot name, nor contain a slash or a
  // non-ASCII letter. The lines after the loop show that a well-formed but unknown id is answered
  // normally.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "\xC3\xA9", std::string(129, 'e')})
    EXPECT_EQ(verify("m1", bad).error(), (ApiError{"INVALID_ENGINE", 400})) << bad;
  EXPECT_EQ(verify("m1", std::string(128, 'e'))->at("pair_compatible"), false);
  EXPECT_EQ(verify("m1", "llama-cpp_1.2")->at("engine"), "llama-cpp_1.2");

  {
    std::lock_guard lock(fx.state.shared->mutex);
    fx.state.shared->value.storage_busy = true;
  }
  // Before the model is looked up.
  EXPECT_EQ(verify("nowhere").error(), (ApiError{"COMPONENT_STORAGE_BUSY", 503}));
}

TEST_F(BackendVerification, ResidentOnlyForTheSameModelAndEngine) {
  ASSERT_TRUE(fx.start(fx.target(fx.profile())));
  auto resident = verify("m1");
  ASSERT_TRUE(resident);
  ASSERT_TRUE(resident->at("resident").is_object());
  EXPECT_EQ(resident->at("resident").at("engine"), "standin");
  // Compared with the live status as text, so the view must pass on the same fields in the same
  // order.
  EXPECT_EQ(json::write_compact(resident->at("resident")),
            json::write_compact(engine_status(fx.state.engine->engine)));

  Offer other = fx.engine_offer;
  other.id = "other";
  install({fx.engine_offer, other, fx.model_offer});
  EXPECT_TRUE(verify("m1", "other")->at("resident").is_null());
  // The view never stops what runs.
  EXPECT_TRUE(engine_status(fx.state.engine->engine).is_object());
}

TEST_F(BackendVerification, ThroughTheRoute) {
  RouteDispatch dispatch(route_table(), live_routes());
  auto get = [&](std::string target) {
    HttpRequest request = tavrin::testing::make_request("GET", std::move(target));
    request.auth = Auth{"key:k", {"read"}, false, true, true};
    return fx.run(dispatch(fx.state, std::move(request)));
  };
  const HttpResponse answer = get("/api/v1/models/m1/backends?engine=standin");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(json::write_compact(json::parse_value(answer.body)->at("backends")), only_cuda0);
  // The escaped slash is decoded before the id is checked, so a%2Fb is refused just as a/b is.
  EXPECT_EQ(get("/api/v1/models/m1/backends?engine=a%2Fb").status, 400);
  EXPECT_EQ(tavrin::testing::error_code(get("/api/v1/models/m1/backends?engine=a%2Fb")), "INVALID_ENGINE");
  EXPECT_EQ(get("/api/v1/models/zz/backends").status, 404);
  // A repeated parameter fails while the query is parsed, even with equal values, and the answer
  // is plain text without an error code.
  const HttpResponse repeated = get("/api/v1/models/m1/backends?engine=standin&engine=standin");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_TRUE(repeated.body.starts_with("Failed to deserialize query string")) << repeated.body;
}

}  // namespace
}  // namespace tavrin::server
