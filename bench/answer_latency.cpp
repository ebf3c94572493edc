// How long a short answer takes through the built server (front door, job,
// worker, the engine's measuring requests, the job's news, the handler's
// write) against the same answer read directly from the stand-in engine, one
// after the other in each round: the first chunk of a streamed chat, and a
// whole one-token chat answer. Reported: each time in microseconds, the
// connection included, and what the server adds.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/standin_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::bench;

const std::string key_header = "Authorization: Bearer bench-key\r\n";
const std::string one_token = R"({"answer": "Hi", "chunks": 1})";
const std::string streamed_chat = R"({"model":"m1","messages":[{"role":"user","content":"Go"}],"stream":true})";
const std::string plain_chat = R"({"model":"m1","messages":[{"role":"user","content":"Go"}],"max_tokens":1})";

struct Timed {
  std::string_view body;
  std::string_view first;  // what the time is taken at
  std::string_view end;    // where the answer ends
};

// Argument: 0 the first chunk of a streamed chat, 1 a one-token chat answer.
void AnswerLatency(benchmark::State& bench) {
  const Timed timed = bench.range(0) == 0 ? Timed{streamed_chat, "data: ", "data: [DONE]"}
                                          : Timed{plain_chat, "\"total_tokens\"", "\"total_tokens\""};
  const std::string body(timed.body);
  const fs::path folder = bench_folder("answer-latency");
  Process standin = start_standin(folder / "standin", one_token);
  Process server = start_server(folder / "data", one_token);
  // The server's first request starts its engine.
  time_stream(server.port, "/v1/chat/completions", body, "", timed.first, timed.end);
  double direct = 0;
  double through = 0;
  for (auto _ : bench) {
    direct += time_stream(standin.port, "/v1/chat/completions", body, key_header, timed.first, timed.end).first;
    through += time_stream(server.port, "/v1/chat/completions", body, "", timed.first, timed.end).first;
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["direct_us"] = 1e6 * direct / n;
  bench.counters["server_us"] = 1e6 * through / n;
  bench.counters["server_adds_us"] = 1e6 * (through - direct) / n;
  server.child = platform::JobChild{};
  standin.child = platform::JobChild{};
  fs::remove_all(folder);
}
BENCHMARK(AnswerLatency)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
