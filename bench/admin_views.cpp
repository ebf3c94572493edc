// The status and generation views against the health probe: the same front
// door and router, no socket. `ratio` is the view's requests per second over
// the probe's, both timed in the same loop.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>

#include "ai-server/front_door/router.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavrin;
using namespace tavrin::server;

Offer offer(std::string id, std::string kind, std::vector<std::string> engines = {}) {
  Offer o;
  o.id = std::move(id);
  o.kind = std::move(kind);
  o.context = 4096;
  o.compatible_engines = std::move(engines);
  return o;
}

// `models` installed models of which only the last resolves, so the status
// walks all of them.
AppState bench_state(std::size_t models) {
  AppState state;
  state.shared = std::make_shared<Locked<SharedData>>();
  state.paths = std::make_shared<DataPaths>();
  // The process id keeps two runs side by side out of each other's folder. Calls within one
  // process share it, and against_health() removes it when it ends.
  state.paths->data_dir = std::filesystem::temp_directory_path() / ("tavrin-bench-admin-" + std::to_string(::getpid()));
  std::filesystem::create_directories(state.paths->data_dir);
  state.local_hosts = std::make_shared<const std::set<std::string>>(std::set<std::string>{"localhost", "127.0.0.1", "::1"});
  auto& installed = state.shared->value.installed;
  // For 50 models, model-0 to model-48 name an engine that is not installed and model-49 names
  // "engine". For 0 the loop adds nothing and the engine is the one offer.
  for (std::size_t i = 0; i < models; ++i)
    installed.push_back(offer("model-" + std::to_string(i), "model", {i + 1 == models ? "engine" : "missing"}));
  installed.push_back(offer("engine", "engine"));
  return state;
}

// No socket is there to supply a peer address, so the request carries a loopback one of its own.
HttpRequest request(std::string target) {
  HttpRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.headers = {{"Host", "localhost:32180"}};
  r.peer = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 50000);
  return r;
}

std::chrono::nanoseconds timed(asio::io_context& io, const Router& router, const HttpRequest& prototype) {
  unsigned status = 0;
  const auto start = std::chrono::steady_clock::now();
  // The handler owns a copy of the prototype that it can move from, which leaves the original
  // whole for the next round. The copy is made inside the timed span, for probe and view alike.
  asio::co_spawn(
      io,
      [&router, &status, r = prototype]() mutable -> asio::awaitable<void> {
        HttpResponse response = co_await router(std::move(r));
        status = response.status;
      },
      asio::detached);
  // A context whose run() has used up its work stays stopped. Without the restart, every call
  // after the first would return from run() at once and time an empty loop.
  io.restart();
  io.run();
  benchmark::DoNotOptimize(status);
  return std::chrono::steady_clock::now() - start;
}

void against_health(benchmark::State& st, const char* target) {
  AppState state = bench_state(static_cast<std::size_t>(st.range(0)));
  asio::io_context io;
  const Router router = build_router(state);
  const HttpRequest health = request("/health");
  const HttpRequest view = request(target);
  std::chrono::nanoseconds health_time{0}, view_time{0};
  for (auto _ : st) {
    health_time += timed(io, router, health);
    view_time += timed(io, router, view);
  }
  // Both totals cover the same number of requests, so the inverse ratio of the times is the ratio
  // of the rates: 2 ms for the probe and 8 ms for the view give 0.25.
  st.counters["ratio"] = view_time.count() ? static_cast<double>(health_time.count()) / view_time.count() : 0;
  // The time is in nanoseconds: 1,000 iterations in 50,000,000 ns give 20,000 a second. The lower
  // bound of 1 keeps a zero time out of the division.
  st.counters["view_per_second"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * 1e9 / std::max<double>(1, view_time.count()));
  std::filesystem::remove_all(state.data_dir());
}

void BM_StatusAgainstHealth(benchmark::State& st) { against_health(st, "/api/v1/status"); }
BENCHMARK(BM_StatusAgainstHealth)->Arg(0)->Arg(50);

void BM_GenerationAgainstHealth(benchmark::State& st) { against_health(st, "/api/v1/generation"); }
BENCHMARK(BM_GenerationAgainstHealth)->Arg(0)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
