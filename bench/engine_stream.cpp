// A streamed answer of the stand-in engine read two ways, alternately in one
// run: directly over a plain socket (the reference), and through the server's
// engine client and stream reader, which cut, check and publish every chunk.
// Reported: chunks per second and time to the first chunk of each, and their
// ratios (the server's path against the reference).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ai-platform/process_launcher.hpp"
#include "ai-server/engine/engine_client.hpp"
#include "ai-server/engine/engine_services.hpp"
#include "ai-server/engine/engine_stream_reader.hpp"
#include "ai-server/startup/state.hpp"
#include "bench/loopback.hpp"
#include "test-support/test_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

// Used both to script the engine's answer and as the numerator of the rates, so the two cannot
// drift apart.
constexpr int chunks = 2000;
const std::string key = "bench-key";
const std::string body =
    R"({"model":"m","messages":[{"role":"user","content":"Go"}],"stream":true,"max_tokens":4096})";

struct Engine {
  fs::path folder;
  std::uint16_t port = 0;
  platform::JobChild child;
};

using bench::connect_loopback;
using bench::free_port;

// Sets up a fresh folder with the engine's binary, scenario and key, launches it there and waits
// for its port. The folder's name depends only on the process id, so a repeated call in one run
// clears and reuses it; the caller removes it at the end.
Engine start_engine() {
  Engine engine;
  engine.folder = fs::temp_directory_path() / ("tavrin-bench-engine-" + std::to_string(::getpid()));
  fs::remove_all(engine.folder);
  fs::create_directories(engine.folder);
  fs::copy_file(TAVRIN_STANDIN_ENGINE, engine.folder / "llama-server");
  std::string answer;
  for (int i = 0; i < chunks; ++i) answer += "w ";
  // The temporary stream closes at the end of the statement, so the scenario is on disk before the
  // engine is launched. The key file below relies on the same.
  std::ofstream(engine.folder / "standin-scenario.json")
      << R"({"answer": ")" << answer << R"(", "chunks": )" << chunks << "}";
  std::ofstream(engine.folder / "key") << key;
  engine.port = free_port();
  auto child = platform::launch_process(
      {.program = engine.folder / "llama-server",
       .arguments = {"--model", (engine.folder / "model").string(), "--alias", "m", "--host", "127.0.0.1", "--port",
                     std::to_string(engine.port), "--api-key-file", (engine.folder / "key").string(), "--parallel", "1",
                     "--ctx-size", "8192", "--n-gpu-layers", "0", "--batch-size", "512", "--jinja", "--no-webui",
                     "--no-context-shift", "--log-colors", "off", "--log-verbosity", "4"},
       .working_directory = engine.folder,
       .environment = {"PATH=/usr/bin:/bin"}});
  if (!child) std::abort();
  engine.child = std::move(*child);
  // Tries to connect up to 500 times, 10 ms apart, about five seconds of waiting. The probe
  // connection carries no request and is closed at once.
  for (int i = 0; i < 500; ++i) {
    const int fd = connect_loopback(engine.port);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return engine;
}

// Both times count from the same start, taken before connecting, so the connection's cost is in
// each of them on either path.
struct Reading {
  double seconds = 0;
  double first_chunk_seconds = 0;
};

// The reference: one request written by hand, the reply read until the
// stream's end marker.
Reading read_directly(std::uint16_t port) {
  const auto started = Clock::now();
  const int fd = connect_loopback(port);
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // A write may take only part of the request, so the rest is sent from where it stopped.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  Reading reading;
  std::string tail;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    tail.append(buffer, static_cast<std::size_t>(n));
    // Zero means no chunk has been seen yet, so only the first event sets the time.
    if (reading.first_chunk_seconds == 0 && tail.find("data: ") != std::string::npos)
      reading.first_chunk_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (tail.find("data: [DONE]") != std::string::npos) break;
    // Keeps the last 64 bytes, so an end marker split between two reads, such as "data: [DO" and
    // "NE]", is still found, while the searched text stays short. It must come after both
    // searches, or it could drop a marker just read.
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  ::close(fd);
  reading.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return reading;
}

// Runs one request through the engine client and the stream reader on the calling thread. The
// first chunk is timed by replacing the event publisher, as nothing else here sees a chunk pass.
Reading read_through_server(asio::io_context& io, server::AppState& state, std::uint16_t port,
                            const json::Value& request) {
  // Shared with the callback, which stays in the state's services after this function returns.
  auto first = std::make_shared<Clock::time_point>();
  auto services = std::make_shared<server::EngineServices>(*server::default_engine_services());
  services->publish_job_events = [first](server::SharedData&, std::string_view, std::span<const json::Value>) {
    // A default time point stands for unset, so later events leave the first instant alone.
    if (*first == Clock::time_point{}) *first = Clock::now();
  };
  state.engine_services = services;
  const auto started = Clock::now();
  // The coroutine refers to this function's locals, so it must finish before they go; io.run()
  // below sees to that.
  auto read = [&]() -> asio::awaitable<bool> {
    server::EngineHttpRequest http;
    http.method = boost::beast::http::verb::post;
    http.path = "/v1/chat/completions";
    http.api_key = key;
    http.json_body = body;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto reply = co_await server::send_engine_request(base, std::move(http));
    if (!reply) co_return false;
    auto completion = co_await server::read_engine_stream(*reply, "bench", request, state);
    co_return completion.has_value();
  };
  auto done = asio::co_spawn(io, read(), asio::use_future);
  // The previous round's run() ended for want of work and left the context stopped. Without the
  // restart, run() would return at once and done.get() would wait forever.
  io.restart();
  io.run();
  if (!done.get()) std::abort();
  Reading reading;
  reading.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  reading.first_chunk_seconds = std::chrono::duration<double>(*first - started).count();
  return reading;
}

void EngineStream(benchmark::State& bench) {
  Engine engine = start_engine();
  asio::io_context io;
  server::AppState state;
  state.shared = std::make_shared<server::Locked<server::SharedData>>();
  const json::Value request = *json::parse_value(body);
  Reading direct, through;
  // Both paths are read in each round, so a change in the machine's load tends to touch both sums
  // alike.
  for (auto _ : bench) {
    const Reading a = read_directly(engine.port);
    const Reading b = read_through_server(io, state, engine.port, request);
    direct.seconds += a.seconds;
    direct.first_chunk_seconds += a.first_chunk_seconds;
    through.seconds += b.seconds;
    through.first_chunk_seconds += b.first_chunk_seconds;
  }
  const double n = static_cast<double>(bench.iterations());
  // Chunks of all rounds over their summed seconds: 10 rounds taking 0.5 s give 2000 * 10 / 0.5 =
  // 40,000 a second.
  bench.counters["direct_chunks_per_s"] = chunks * n / direct.seconds;
  bench.counters["server_chunks_per_s"] = chunks * n / through.seconds;
  // Chunk and round counts cancel out, leaving the times inverted: 0.5 s direct against 1 s
  // through the server gives 0.5, so lower means a slower server path. The first-chunk ratio below
  // runs the other way, higher being slower.
  bench.counters["chunks_per_s_ratio"] = direct.seconds / through.seconds;
  bench.counters["direct_first_chunk_us"] = 1e6 * direct.first_chunk_seconds / n;
  bench.counters["server_first_chunk_us"] = 1e6 * through.first_chunk_seconds / n;
  bench.counters["first_chunk_ratio"] = through.first_chunk_seconds / direct.first_chunk_seconds;
  // The engine's handle is given up first, as the folder it works in is deleted next.
  engine.child = platform::JobChild{};
  fs::remove_all(engine.folder);
}
// The library may call the function several times while it looks for a round count that fills two
// seconds; each call starts its own engine and sums from zero.
BENCHMARK(EngineStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
