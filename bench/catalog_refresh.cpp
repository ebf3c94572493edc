// The public catalog's first listing of 12 hub repositories, each answer of
// the hub and the release list held back 200 ms and 500 ms as a slow service's
// are, on a fresh data directory (the release list asked too): the time to
// the offers, the most requests the hub answered at once and the connections
// it accepted. Beside it, what the same requests cost one after another; and
// a refresh with nothing new after it, which asks the hub's list alone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "ai-core/tokens.hpp"
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/catalog/public_catalog.hpp"
#include "ai-server/startup/state.hpp"
#include "test-support/public_source_fakes.hpp"
#include "test-support/run_sync.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::server;
using tavrin::testing::run_sync;

namespace {

constexpr int repositories = 12;

// One engine release and twelve small repositories of one chat model each.
void put_twelve_repositories(test_support::PublicSourceFakes& fakes) {
  fakes.put_release("b6500", {{"llama-b6500-bin-ubuntu-x64.zip", "an archive"}});
  for (int i = 0; i < repositories; ++i) {
    const std::string name = "tiny-" + std::to_string(i);
    fakes.put_repository({"fake/" + name + "-GGUF", {{name + "-Q4_K_M.gguf", test_support::gguf_model_file(4096, "{{ m }}", name)}},
                          4096, "{{ m }}", static_cast<std::uint64_t>(100 - i)});
  }
}

// The state a catalog load needs: its data folder, an HTTP client and the sources.
AppState catalog_state(const fs::path& data, const PublicSourceSettings& settings) {
  AppState state;
  state.shared = std::make_shared<Locked<SharedData>>();
  state.paths = std::make_shared<DataPaths>();
  state.paths->data_dir = data;
  state.paths->storage.root = data.string();
  state.http_client = std::make_shared<const platform::HttpClient>(*platform::HttpClient::create());
  state.public_catalog = std::make_shared<PublicCatalog>(settings);
  return state;
}

void BM_FirstListingOfTwelveRepositories(benchmark::State& bench) {
  const auto delay = std::chrono::milliseconds(bench.range(0));
  test_support::PublicSourceFakes fakes;
  put_twelve_repositories(fakes);
  fakes.hub.delay_answers(delay);
  fakes.releases.delay_answers(delay);
  PublicSourceSettings settings;
  settings.hub = fakes.hub_endpoint();
  settings.releases = fakes.releases_url();

  double seconds = 0;
  std::size_t offers = 0;
  for (auto _ : bench) {
    const fs::path data = fs::temp_directory_path() / ("tavrin-bench-catalog-" + random_token().substr(0, 8));
    fs::create_directories(data);
    AppState state = catalog_state(data, settings);
    const auto start = std::chrono::steady_clock::now();
    auto catalog = run_sync(load_catalog(state));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fs::remove_all(data);
    if (!catalog) {
      bench.SkipWithError(api_error_text(catalog.error()).c_str());
      break;
    }
    offers = catalog->offers.size();
  }
  const double requests = static_cast<double>(fakes.hub.requests().size() + fakes.release_list_requests()) /
                          static_cast<double>(bench.iterations());
  bench.counters["listing_s"] = benchmark::Counter(seconds, benchmark::Counter::kAvgIterations);
  bench.counters["in_a_row_s"] = requests * std::chrono::duration<double>(delay).count();
  bench.counters["requests"] = requests;
  bench.counters["hub_at_once"] = static_cast<double>(fakes.hub.most_at_once());
  bench.counters["hub_connections"] = static_cast<double>(fakes.hub.connections()) / static_cast<double>(bench.iterations());
  bench.counters["offers"] = static_cast<double>(offers);
}
BENCHMARK(BM_FirstListingOfTwelveRepositories)->Arg(200)->Arg(500)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshWithNothingNew(benchmark::State& bench) {
  const auto delay = std::chrono::milliseconds(bench.range(0));
  test_support::PublicSourceFakes fakes;
  put_twelve_repositories(fakes);
  fakes.hub.delay_answers(delay);
  PublicSourceSettings settings;
  settings.hub = fakes.hub_endpoint();
  settings.releases = fakes.releases_url();
  const fs::path data = fs::temp_directory_path() / ("tavrin-bench-catalog-" + random_token().substr(0, 8));
  fs::create_directories(data);
  AppState state = catalog_state(data, settings);
  if (auto first = run_sync(load_catalog(state)); !first) bench.SkipWithError(api_error_text(first.error()).c_str());
  fakes.hub.clear_log();
  for (auto _ : bench)
    if (auto again = run_sync(load_catalog(state)); !again) {
      bench.SkipWithError(api_error_text(again.error()).c_str());
      break;
    }
  fs::remove_all(data);
  bench.counters["hub_requests"] = static_cast<double>(fakes.hub.requests().size()) / static_cast<double>(bench.iterations());
}
BENCHMARK(BM_RefreshWithNothingNew)->Arg(200)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
