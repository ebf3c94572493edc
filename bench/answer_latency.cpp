// How long a short answer takes through the built server (front door, job,
// worker, the engine's measuring requests, the job's news, the handler's
// write) against the same answer read directly from the stand-in engine, one
// after the other in each round: the first chunk of a streamed chat, and a
// whole one-token chat answer. Reported: each time in microseconds, the
// connection included, and what the server adds.
//
// And a Stop: a client that closes a stream of 5,000 tokens after five
// events, then asks a one-token chat; reported, the time from the close to
// that answer, through the server for either API and directly.
//
// And a client that leaves an unstreamed answer of 5,000 tokens of the real
// engine (llama-server of the shared engine folder, its tiny model) after
// half a second, as an openai client's AbortController does: the time from
// the close to the next one-token chat's answer, directly and through the
// server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "ai-core/config/profile.hpp"
#include "bench/standin_server.hpp"
#include "test-support/real_engine.hpp"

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

// Streamed answers of 5,000 tokens at about 1,000 a second; a plain one at once.
std::string long_streams() {
  const std::string delta = R"(data: {\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,)"
                            R"(\"model\":\"m1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"w \"},)"
                            R"(\"finish_reason\":null}]}\n\n)";
  std::string pieces;
  for (int i = 0; i < 5000; ++i) pieces += (i ? ",\"" : "\"") + delta + "\"";
  return R"({"answer": "Hi", "chunks": 1, "piece_interval_ms": 1, "stream_pieces": [)" + pieces +
         R"(, "data: [DONE]\n\n"]})";
}

// Reads until `count` times `marker` have come, then closes the connection.
void read_then_close(std::uint16_t port, const std::string& path, const std::string& body,
                     const std::string& extra_headers, std::string_view marker, int count) {
  const int fd = connect_loopback(port);
  if (fd < 0) std::abort();
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
  std::string seen;
  char buffer[4096];
  int found = 0;
  while (found < count) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) std::abort();
    seen.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t at = seen.find(marker); at != std::string::npos; at = seen.find(marker)) {
      ++found;
      seen.erase(0, at + marker.size());
    }
  }
  ::close(fd);
}

// Argument: 0 directly, 1 a chat stream through the server, 2 a Responses stream through the server.
void NextChatAfterAStop(benchmark::State& bench) {
  const std::string responses = R"({"model":"m1","store":false,"input":"Go","stream":true})";
  const bool direct = bench.range(0) == 0;
  const fs::path folder = bench_folder("stopped-stream");
  Process engine = direct ? start_standin(folder / "standin", long_streams())
                          : start_server(folder / "data", long_streams());
  const std::string headers = direct ? key_header : "";
  const std::string stream_path = bench.range(0) == 2 ? "/v1/responses" : "/v1/chat/completions";
  const std::string stream_body = bench.range(0) == 2 ? responses : streamed_chat;
  const std::string_view marker = bench.range(0) == 2 ? "event: response.output_text.delta" : "\"content\":\"w \"";
  // The server's first request starts its engine.
  time_stream(engine.port, "/v1/chat/completions", plain_chat, headers, "\"total_tokens\"", "\"total_tokens\"");
  double after_close = 0;
  for (auto _ : bench) {
    read_then_close(engine.port, stream_path, stream_body, headers, marker, 5);
    after_close += time_stream(engine.port, "/v1/chat/completions", plain_chat, headers, "\"total_tokens\"",
                               "\"total_tokens\"")
                       .whole;
  }
  bench.counters["next_answer_after_close_ms"] = 1e3 * after_close / static_cast<double>(bench.iterations());
  engine.child = platform::JobChild{};
  fs::remove_all(folder);
}
BENCHMARK(NextChatAfterAStop)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Sends `body` and closes the connection `after` it, unread.
void send_then_close(std::uint16_t port, const std::string& body, const std::string& extra_headers,
                     std::chrono::milliseconds after) {
  const int fd = connect_loopback(port);
  if (fd < 0) std::abort();
  const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
  std::this_thread::sleep_for(after);
  ::close(fd);
}

// The real engine alone, as the server starts it, behind the key "bench-key".
Process start_real_engine(const fs::path& folder) {
  testing::lay_out_real_engine(folder / "llama-server");
  testing::lay_out_real_model("tiny.gguf", folder / "model.gguf");
  Process process = start_engine_alone(folder, folder / "model.gguf", {"--metrics", "--slots", "--threads", "2"});
  // It listens while it loads the model, answering 503 meanwhile.
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key_header + "Connection: close\r\n\r\n";
  for (int tries = 0;; ++tries) {
    const int fd = connect_loopback(process.port);
    std::string answer(64, '\0');
    const bool sent = fd >= 0 && ::write(fd, health.data(), health.size()) == static_cast<ssize_t>(health.size());
    const ssize_t n = sent ? ::read(fd, answer.data(), answer.size()) : -1;
    if (fd >= 0) ::close(fd);
    if (n > 0 && answer.starts_with("HTTP/1.1 200")) break;
    if (tries > 3000) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process;
}

// The built server with the real engine as its installed engine, on two threads.
Process start_real_server(const fs::path& data) {
  testing::lay_out_real_engine(data / "engines" / "standin" / "runtime" / "llama-server");
  testing::lay_out_real_model("tiny.gguf", data / "models" / "m1" / "model.gguf");
  Profile profile = default_profile("standin", 8192);
  profile.backend = "cpu";
  profile.threads = 2;
  write_file(data / "profiles.json", json::to_pretty(Profiles{{"m1", profile}}));
  return start_laid_out_server(data);
}

// Argument: 0 the real engine directly, 1 through the server.
void NextChatAfterAPlainClose(benchmark::State& bench) {
  if (const auto folder = testing::real_engine_folder(); !folder) {
    bench.SkipWithError(folder.error().c_str());
    return;
  }
  const bool direct = bench.range(0) == 0;
  const fs::path folder = bench_folder("plain-close");
  Process engine = direct ? start_real_engine(folder / "engine") : start_real_server(folder / "data");
  const std::string headers = direct ? key_header : "";
  const std::string long_chat = R"({"model":"m1","messages":[{"role":"user","content":"Go"}],"max_tokens":5000})";
  time_stream(engine.port, "/v1/chat/completions", plain_chat, headers, "\"total_tokens\"", "\"total_tokens\"");
  double after_close = 0;
  double slowest = 0;
  for (auto _ : bench) {
    send_then_close(engine.port, long_chat, headers, std::chrono::milliseconds(500));
    const double took = time_stream(engine.port, "/v1/chat/completions", plain_chat, headers, "\"total_tokens\"",
                                    "\"total_tokens\"")
                            .whole;
    after_close += took;
    slowest = std::max(slowest, took);
  }
  bench.counters["next_answer_after_close_ms"] = 1e3 * after_close / static_cast<double>(bench.iterations());
  bench.counters["slowest_ms"] = 1e3 * slowest;
  engine.child = platform::JobChild{};
  fs::remove_all(folder);
}
BENCHMARK(NextChatAfterAPlainClose)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
