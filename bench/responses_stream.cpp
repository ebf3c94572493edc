// A streamed Responses answer of the stand-in engine: read as Responses
// events through the built server (front door, guard, translation, job,
// worker, stream parser, the job's news, closing events) against the same
// answer read as chunks directly from the stand-in. Reported: chunks per
// second directly, events per second through the server, and the ratio of
// the two rates (each delta chunk becomes one text-delta event).
//
// Two engines: one that sends its chunks as fast as it can, where the ratio
// is the server's own ceiling, and one that paces them at 1,300 tokens a
// second (a fast model on a GPU), where the ratio is what a client sees.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/standin_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::bench;

const std::string streamed_chat =
    R"({"model":"m1","messages":[{"role":"user","content":"Go"}],"stream":true,"max_tokens":4096})";
const std::string streamed_responses = R"({"model":"m1","store":false,"input":"Go","stream":true,"max_output_tokens":4096})";

struct Pace {
  std::int64_t chunks = 0;
  std::int64_t interval_us = 0;
};

std::string scenario_text(Pace pace) {
  std::string answer;
  for (std::int64_t i = 0; i < pace.chunks; ++i) answer += "w ";
  return R"({"answer": ")" + answer + R"(", "chunks": )" + std::to_string(pace.chunks) +
         R"(, "chunk_interval_us": )" + std::to_string(pace.interval_us) + "}";
}

// Arguments: chunks of the answer, and the engine's pause before each (µs).
void ResponsesStream(benchmark::State& bench) {
  const Pace pace{bench.range(0), bench.range(1)};
  const fs::path folder = bench_folder("responses-stream");
  Process standin = start_standin(folder / "standin", scenario_text(pace));
  Process server = start_server(folder / "data", scenario_text(pace));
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
// As fast as the engine can, then 1,300 chunks/s: 700 µs asked between them,
// which the stand-in's timers make about 770.
// Each read takes seconds of wall time and little CPU: a fixed count of rounds.
BENCHMARK(ResponsesStream)
    ->Args({2000, 0})
    ->Args({2000, 700})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
