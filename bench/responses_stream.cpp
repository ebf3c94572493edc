// A streamed Responses answer of the stand-in engine: read as Responses
// events through the built server (front door, guard, translation, job,
// worker, stream parser, 30 ms polls, closing events) against the same
// answer read as chunks directly from the stand-in. Reported: chunks per
// second directly, events per second through the server, and the ratio of
// the two rates (each delta chunk becomes one text-delta event).
//
// Two engines: one that sends its chunks as fast as it can, where the ratio
// is the stream's own ceiling (it polls the job every 30 ms and forwards at
// most 16 items per poll, about 530 events/s), and one that paces them at a
// generation rate below that ceiling, where the ratio is what a client sees.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/process_launcher.hpp"
#include "bench/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

const std::string streamed_chat =
    R"({"model":"m1","messages":[{"role":"user","content":"Go"}],"stream":true,"max_tokens":4096})";
const std::string streamed_responses = R"({"model":"m1","store":false,"input":"Go","stream":true,"max_output_tokens":4096})";

fs::path bench_folder(std::string_view name) {
  fs::path folder = fs::temp_directory_path() / ("tavrin-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Offer engine_offer() {
  Offer engine;
  engine.id = "standin";
  engine.kind = "engine";
  engine.name = "Stand-in engine";
  engine.version = "1.0.0";
  engine.platform = "linux";
  engine.distribution = std::string(engine_distribution);
  engine.executable = "runtime/llama-server";
  return engine;
}

Offer model_offer() {
  Offer model;
  model.id = "m1";
  model.kind = "model";
  model.name = "m1";
  model.version = "1.0.0";
  model.weights = "model.gguf";
  model.compatible_engines = {"standin"};
  model.context = 8192;
  return model;
}

using bench::connect_loopback;
using bench::free_port;

bool wait_for_port(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct Pace {
  std::int64_t chunks = 0;
  std::int64_t interval_ms = 0;
};

std::string scenario_text(Pace pace) {
  std::string answer;
  for (std::int64_t i = 0; i < pace.chunks; ++i) answer += "w ";
  return R"({"answer": ")" + answer + R"(", "chunks": )" + std::to_string(pace.chunks) +
         R"(, "chunk_interval_ms": )" + std::to_string(pace.interval_ms) + "}";
}

// One streamed POST read until `end` has arrived; the seconds it took.
double read_stream(std::uint16_t port, const std::string& path, const std::string& body,
                   const std::string& extra_headers, std::string_view end) {
  const auto started = Clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) std::abort();
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                              extra_headers + "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ::write(fd, request.data(), request.size());
  std::string tail;
  char buffer[65536];
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    tail.append(buffer, static_cast<std::size_t>(n));
    done = tail.find(end) != std::string::npos;
    if (tail.size() > 256) tail.erase(0, tail.size() - 256);
  }
  ::close(fd);
  if (!done) std::abort();
  return std::chrono::duration<double>(Clock::now() - started).count();
}

struct Process {
  platform::JobChild child;
  std::uint16_t port = 0;
};

Process start_standin(const fs::path& folder, Pace pace) {
  fs::create_directories(folder);
  fs::copy_file(TAVRIN_STANDIN_ENGINE, folder / "llama-server", fs::copy_options::overwrite_existing);
  write_file(folder / "standin-scenario.json", scenario_text(pace));
  write_file(folder / "key", "bench-key");
  Process process;
  process.port = free_port();
  auto child = platform::launch_process(
      {.program = folder / "llama-server",
       .arguments = {"--model", (folder / "model").string(), "--alias", "m1", "--host", "127.0.0.1", "--port",
                     std::to_string(process.port), "--api-key-file", (folder / "key").string(), "--parallel", "1",
                     "--ctx-size", "8192", "--n-gpu-layers", "0", "--batch-size", "512", "--jinja", "--no-webui",
                     "--no-context-shift", "--log-colors", "off", "--log-verbosity", "4"},
       .working_directory = folder,
       .environment = {"PATH=/usr/bin:/bin"}});
  if (!child || !wait_for_port(process.port)) std::abort();
  process.child = std::move(*child);
  return process;
}

void install(const fs::path& folder, Offer offer, const std::string& file) {
  const std::string bytes = file_bytes(folder / file);
  offer.artifacts.push_back(Artifact{file, bytes.size(), sha256_hex(bytes), std::nullopt});
  offer.download_bytes = 1;
  offer.sha256 = std::string(64, '0');
  write_file(folder / "offer.json", json::to_pretty(offer));
}

Process start_server(const fs::path& data, Pace pace) {
  const fs::path runtime = data / "engines" / "standin" / "runtime";
  fs::create_directories(runtime);
  fs::copy_file(TAVRIN_STANDIN_ENGINE, runtime / "llama-server", fs::copy_options::overwrite_existing);
  write_file(runtime / "standin-scenario.json", scenario_text(pace));
  install(data / "engines" / "standin", engine_offer(), "runtime/llama-server");
  write_file(data / "models" / "m1" / "model.gguf", "GGUF stand-in weights");
  install(data / "models" / "m1", model_offer(), "model.gguf");
  Process process;
  process.port = free_port();
  auto child = platform::launch_process({.program = TAVRIN_SERVER_BINARY,
                                         .arguments = {"--data-dir", data.string(), "--port",
                                                       std::to_string(process.port)},
                                         .working_directory = data,
                                         .environment = {"PATH=/usr/bin:/bin"}});
  if (!child || !wait_for_port(process.port)) std::abort();
  process.child = std::move(*child);
  return process;
}

// Arguments: chunks of the answer, and the engine's pause before each (ms).
void ResponsesStream(benchmark::State& bench) {
  const Pace pace{bench.range(0), bench.range(1)};
  const fs::path folder = bench_folder("responses-stream");
  Process standin = start_standin(folder / "standin", pace);
  Process server = start_server(folder / "data", pace);
  const std::string key_header = "Authorization: Bearer bench-key\r\n";
  // The server's first request starts its engine.
  read_stream(server.port, "/v1/responses", streamed_responses, "", "event: response.completed");
  double direct = 0;
  double through = 0;
  for (auto _ : bench) {
    direct += read_stream(standin.port, "/v1/chat/completions", streamed_chat, key_header, "data: [DONE]");
    through += read_stream(server.port, "/v1/responses", streamed_responses, "", "event: response.completed");
  }
  const double n = static_cast<double>(bench.iterations());
  const auto count = static_cast<double>(pace.chunks);
  bench.counters["direct_chunks_per_s"] = count * n / direct;
  bench.counters["server_events_per_s"] = count * n / through;
  bench.counters["rate_ratio"] = direct / through;
  server.child = platform::JobChild{};
  standin.child = platform::JobChild{};
  fs::remove_all(folder);
}
// As fast as the engine can, then 200 chunks/s (a fast local model).
// Each read takes seconds of wall time and little CPU: a fixed count of rounds.
BENCHMARK(ResponsesStream)->Args({2000, 0})->Args({400, 5})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
