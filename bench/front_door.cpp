// Cost of the front door per request: security headers, request guard,
// routing and the health handler, with no socket in the way.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ai-core/tokens.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-core/web_address.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavrin;
using namespace tavrin::server;

// The process id in the name keeps two runs of the benchmark apart. Within one run the same name
// gives the same folder, so it is emptied first: the library may call a benchmark function several
// times while it settles on an iteration count, and each call must start without the files of the
// one before.
std::filesystem::path bench_folder(const std::string& name) {
  auto folder = std::filesystem::temp_directory_path() / ("tavrin-bench-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

// Builds the state the router works on, with its own data folder, which run_requests deletes at
// the end. Key number i has the secret "client-key-i", so 100 keys run from client-key-0 to
// client-key-99; BM_ClientKeyChange relies on this naming to present the last one.
AppState bench_state(const std::string& name, std::size_t keys, bool tls_file) {
  AppState state;
  state.shared = std::make_shared<Locked<SharedData>>();
  state.paths = std::make_shared<DataPaths>();
  state.paths->data_dir = bench_folder(name);
  state.local_hosts = std::make_shared<const std::set<std::string>>(std::set<std::string>{"localhost", "127.0.0.1", "::1"});
  Security security;
  for (std::size_t i = 0; i < keys; ++i) {
    // Starting at 100000 keeps the ids six digits long up to 900,000 keys, so their text order is
    // also their insertion order.
    std::string id = std::to_string(100000 + i);
    (void)insert_client_key(security, make_client_key(id, "bench", "client-key-" + std::to_string(i), {"inference"}, 0));
  }
  // No lock is taken here because no other thread can reach the state until it is returned.
  state.shared->value.security.replace(std::move(security));
  if (tls_file) {
    std::filesystem::create_directories(state.data_dir() / "tls");
    const auto file = state.data_dir() / "tls/state.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. The time set below must come after that, since a later write would move it to now.
    std::ofstream(file) << R"({"enabled":false,"config":{"mode":"external","domain":"ai.example.org"}})";
    // A file written a while ago, as the TLS state usually is: requests read
    // it from memory, and look at the file once a second.
    const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  }
  return state;
}

// The version is the major and minor number written together: 11 for HTTP/1.1, 20 for HTTP/2. The
// peer is a loopback endpoint filled in by hand, as no connection exists to take it from.
HttpRequest request(std::string method, std::string target, Headers headers, unsigned version = 11) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.version = version;
  r.headers = std::move(headers);
  r.peer = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 50000);
  return r;
}

// The router is built once, outside the timed loop. Each iteration then pays for a copy of the
// prototype, the coroutine's start and the routed request.
void run_requests(benchmark::State& st, AppState state, const HttpRequest& prototype) {
  asio::io_context io;
  Router router = build_router(state);
  unsigned status = 0;
  for (auto _ : st) {
    // The router takes its request by move, so each iteration needs a fresh copy.
    HttpRequest r = prototype;
    asio::co_spawn(
        io,
        [&router, &status, r = std::move(r)]() mutable -> asio::awaitable<void> {
          HttpResponse response = co_await router(std::move(r));
          status = response.status;
        },
        asio::detached);
    // Once run() has used up its work the context counts as stopped, and another run() would
    // return at once without handling the request.
    io.restart();
    io.run();
    benchmark::DoNotOptimize(status);
  }
  // The status of the last response, shown beside the timing so that a request turned away early
  // is not mistaken for a fast handler.
  st.counters["status"] = status;
  std::filesystem::remove_all(state.data_dir());
}

void BM_Health(benchmark::State& st) {
  run_requests(st, bench_state("health", 0, false), request("GET", "/health", {{"Host", "localhost:32180"}}));
}
BENCHMARK(BM_Health);

// Sends the same request as BM_Health and differs only in the TLS state file, so the gap between
// the two is the cost of that file.
void BM_HealthWithTlsState(benchmark::State& st) {
  run_requests(st, bench_state("health-tls", 0, true), request("GET", "/health", {{"Host", "localhost:32180"}}));
}
BENCHMARK(BM_HealthWithTlsState);

void BM_NotFound(benchmark::State& st) {
  run_requests(st, bench_state("not-found", 0, false), request("GET", "/no/such", {{"Host", "localhost:32180"}}));
}
BENCHMARK(BM_NotFound);

void BM_Http2BrowserRequest(benchmark::State& st) {
  HttpRequest r = request("GET", "/health",
                          {{"origin", "http://localhost:32180"},
                           {"sec-fetch-site", "same-origin"},
                           {"cookie", "a=1; b=2; c=3"},
                           {"user-agent", "bench"}},
                          20);
  // HTTP/2 carries the host in the authority rather than in a Host header, and the headers above
  // hold none.
  r.authority = "localhost:32180";
  run_requests(st, bench_state("browser", 0, false), r);
}
BENCHMARK(BM_Http2BrowserRequest);

// A mutating inference request whose client key is the last of `keys`.
void BM_ClientKeyChange(benchmark::State& st) {
  // Must be at least 1: the key presented is number keys - 1, which for 1000 is client-key-999 and
  // for 0 would wrap round.
  const auto keys = static_cast<std::size_t>(st.range(0));
  HttpRequest r = request("POST", "/v1/responses",
                          {{"Host", "localhost:32180"},
                           {"Content-Type", "application/json"},
                           {"Authorization", "Bearer client-key-" + std::to_string(keys - 1)}});
  r.body = R"({"model":"m","input":"hi"})";
  run_requests(st, bench_state("keys", keys, false), r);
}
BENCHMARK(BM_ClientKeyChange)->Arg(1)->Arg(100)->Arg(1000);

void BM_ParseHost(benchmark::State& st) {
  const std::string inputs[] = {"http://localhost:32180", "http://[::1]:32180", "http://0x7f.1", "http://Server.Example"};
  std::size_t i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(parse_web_address(inputs[i++ % 4]));
}
BENCHMARK(BM_ParseHost);

}  // namespace

BENCHMARK_MAIN();
