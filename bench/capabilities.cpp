// Capability knowledge: resolving a request target with the largest
// knowledge (the fixture's grown to the most qualifications a root may list)
// against the same target without any (and their ratio), the
// contract check of one capability set, and the offline check of one cache
// file at start-up (signatures, digests, schema and contract).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/capabilities/capability_cache.hpp"
#include "ai-server/capabilities/capability_cache_startup.hpp"
#include "ai-server/jobs/inference_target.hpp"
#include "ai-server/startup/state.hpp"
#include "test-support/capability_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

// The fixture and the server's settings are both given this host, so the two agree.
constexpr const char* host = "catalog.test";

// The most qualifications a root may list: copies of the fixture's one under
// their own ids, all for the installed build, so resolution reads them all.
constexpr std::size_t largest_qualification_count = 64;

// Keeps the fixture's qualification and appends 63 copies with the suffixes -1 to -63, which makes
// 64. The root must already hold one qualification to copy from.
void grow_to_largest(json::Object& root) {
  json::Array& qualifications = root.at("qualifications").as_array();
  // A copy, not a reference: push_back below may move the array's elements while later rounds
  // still read from it.
  const json::Value first = qualifications.at(0);
  // An id "a" becomes "a-3" for n = 3.
  const auto renamed = [](const json::Value& id, std::size_t n) {
    return json::Value(std::string(id.as_string()) + "-" + std::to_string(n));
  };
  for (std::size_t n = 1; n < largest_qualification_count; ++n) {
    json::Value copy = first;
    copy.at("id") = renamed(copy.at("id"), n);
    for (auto& assertion : copy.at("assertions").as_array()) assertion.at("id") = renamed(assertion.at("id"), n);
    for (auto& control : copy.at("controls").as_array()) control.at("id") = renamed(control.at("id"), n);
    // A tested profile refers to assertions and controls by id. Renaming these references with the
    // same n keeps each copy pointing at its own assertions and controls, not at those of the
    // first qualification.
    for (auto& profile : copy.at("testedProfiles").as_array()) {
      profile.at("id") = renamed(profile.at("id"), n);
      for (auto& id : profile.at("assertionIds").as_array()) id = renamed(id, n);
      for (auto& setting : profile.at("settings").as_array()) setting.at("controlId") = renamed(setting.at("controlId"), n);
    }
    qualifications.push_back(std::move(copy));
  }
}

// Members are initialised in the order they are declared, so the key must stay above the fixture
// that is built from it. The constructor then writes the cache file that load() reads.
struct Knowledge {
  test_support::SigningKey key;
  test_support::KnowledgeFixture fixture{key, host};
  fs::path folder = fs::temp_directory_path() / ("bench-capabilities-" + std::to_string(::getpid()));
  server::AppState state;

  Knowledge() {
    fixture.add_revision({.edit_root = grow_to_largest});
    fs::create_directories(folder / "capabilities");
    // The stream is a temporary, closed at the end of this statement, so the whole text is in the
    // file before a load opens it. The file bears the name of the model that
    // seconds_per_resolution() asks for.
    std::ofstream(folder / "capabilities" / "basic-3.json", std::ios::binary)
        << server::capability_cache_text(fixture.cache(1));
    state.shared = std::make_shared<server::Locked<server::SharedData>>();
    state.paths = std::make_shared<server::DataPaths>();
    state.paths->data_dir = folder;
    // The key id and public half come from the key the fixture was built with; with another key,
    // the signature check at load would not match.
    state.keldo = std::make_shared<const server::KeldoSettings>(
        server::KeldoSettings{host, "credential", key.key_id(), key.public_pem(), ""});
    state.shared->value.installed = {fixture.engine_offer(), fixture.model_offer()};
  }
  // The folder has to last as long as the object, since every load() reads the cache file again.
  ~Knowledge() { fs::remove_all(folder); }

  // Runs the start-up load to its end on the calling thread. The future is ready once run()
  // returns, so get() does not wait; it passes on an exception the load threw.
  void load() {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, server::load_capability_cache(state), boost::asio::use_future);
    io.run();
    done.get();
  }
};

// Built at the first call and shared by the benchmarks of this file, so the signing and the
// growing of the root are paid once. It is destroyed, folder included, when the program exits.
Knowledge& knowledge() {
  static Knowledge instance;
  return instance;
}

// Returns the mean seconds of one resolution: 10 rounds in 50 microseconds give 0.000005. Several
// rounds per clock reading keep the cost of reading the clock small beside the work.
double seconds_per_resolution(const server::SharedData& shared, int rounds) {
  const auto& services = *server::default_engine_services();
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto target = server::resolve_inference_target(shared, services, "basic-3", std::nullopt);
    benchmark::DoNotOptimize(target);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

// Each iteration resolves once with the knowledge held and once without.
void BM_ResolveWithKnowledgeAgainstNone(benchmark::State& bench) {
  Knowledge& k = knowledge();
  k.load();
  server::SharedData without;
  // The same installed offers without the loaded capabilities, so both sides resolve the same
  // target.
  without.installed = k.state.shared->value.installed;
  double with_total = 0, without_total = 0;
  for (auto _ : bench) {
    with_total += seconds_per_resolution(k.state.shared->value, 10);
    without_total += seconds_per_resolution(without, 10);
  }
  // The total is a sum of means, one per iteration, so the 10 rounds are already divided out:
  // 0.002 over 100 iterations is 20 microseconds.
  bench.counters["with_us"] = with_total / static_cast<double>(bench.iterations()) * 1e6;
  bench.counters["without_us"] = without_total / static_cast<double>(bench.iterations()) * 1e6;
  bench.counters["ratio"] = without_total > 0 ? with_total / without_total : 0;
}
BENCHMARK(BM_ResolveWithKnowledgeAgainstNone)->Unit(benchmark::kMicrosecond);

void BM_ValidateCapabilitySet(benchmark::State& bench) {
  Knowledge& k = knowledge();
  const auto& revision = k.fixture.revision(1);
  const json::Value& root = revision.root_value;
  json::Value model_manifest;
  capabilities::EngineManifests engines;
  // A reference names its manifest by digest, and the fixture's documents are looked up by that
  // digest. The parse result is dereferenced unchecked, so the document must be valid JSON.
  const auto manifest_of = [&](const json::Value& reference) {
    return *json::parse_value(k.fixture.documents().at(std::string(reference.at("sha256").as_string())));
  };
  model_manifest = manifest_of(root.at("subject").at("manifest"));
  // The manifests are gathered and parsed ahead of the loop, which leaves the contract check alone
  // in the measured time. Engine manifests are keyed by their digest.
  for (const auto& engine : root.at("engines").as_array())
    for (const auto& build : engine.at("builds").as_array())
      engines.emplace(std::string(build.at("manifest").at("sha256").as_string()), manifest_of(build.at("manifest")));
  for (auto _ : bench) {
    auto valid = capabilities::validate_capability_set(root, model_manifest, engines);
    if (!valid) bench.SkipWithError(valid.error().code.c_str());
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_ValidateCapabilitySet)->Unit(benchmark::kMicrosecond);

void BM_StartUpCacheLoad(benchmark::State& bench) {
  Knowledge& k = knowledge();
  for (auto _ : bench) {
    // Emptied before each load, so that the check below judges this load and not what an earlier
    // one, or another benchmark, left in the shared state.
    k.state.shared->value.capabilities.clear();
    k.load();
    if (k.state.shared->value.capabilities.empty()) bench.SkipWithError("cache rejected");
  }
}
BENCHMARK(BM_StartUpCacheLoad)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
