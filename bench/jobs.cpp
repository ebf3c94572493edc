// The job queue: admissions per second (validation, fingerprints, limits and
// the durable record of each job) on a short table and on one of 19,000
// records, with the bytes each admission writes; the write of `jobs.json`
// holding 1,000 jobs; and a streamed chat completion of the stand-in engine
// read through the built server (front door, job, worker, engine, 30 ms
// polls, events) against the same answer read directly from the stand-in.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <thread>
#include <string>

#include "ai-core/config/security_record.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/jobs/job_submission.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"
#include "bench/standin_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::bench;

constexpr int chunks = 2000;
const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":"Go"}]})";
const std::string streamed_chat =
    R"({"model":"m1","messages":[{"role":"user","content":"Go"}],"stream":true,"max_tokens":4096})";

server::AppState admission_state(const fs::path& folder) {
  server::AppState state;
  state.shared = std::make_shared<server::Locked<server::SharedData>>();
  state.paths = std::make_shared<server::DataPaths>();
  state.paths->data_dir = folder;
  state.paths->storage.root = folder.string();
  server::SharedData& shared = state.shared->value;
  Settings settings = default_settings();
  settings.max_queue = 1'000'000;
  settings.max_per_client = 1'000'000;
  settings.max_memory_bytes = std::numeric_limits<std::uint64_t>::max();
  shared.settings.replace(settings);
  shared.security.replace(fresh_security(random_token()));
  shared.installed = {engine_offer(), model_offer()};
  return state;
}

// A finished record with every member filled, as a busy server leaves them.
// What this process has written: bytes handed to write(), and bytes sent to the disk.
struct WrittenBytes {
  double handed = 0;
  double stored = 0;
};

WrittenBytes written_bytes() {
  std::ifstream io("/proc/self/io");
  WrittenBytes bytes;
  std::string key;
  double value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") bytes.handed = value;
    if (key == "write_bytes:") bytes.stored = value;
  }
  return bytes;
}

// Admissions from one client, each answered once its record is durable, on a
// table holding `range(0)` finished records (in jobs.json, as a start leaves
// them). The table is brought back to that size every 100 admissions.
void Admission(benchmark::State& bench) {
  const fs::path folder = bench_folder("admission");
  const auto kept = static_cast<std::size_t>(bench.range(0));
  std::vector<KeptJobRecord> records;
  for (std::size_t i = 0; i < kept; ++i) records.push_back(finished_job_record(1'800'000'000 + i, "m1", 3));
  if (!server::write_jobs_records(folder, records)) bench.SkipWithError("could not write jobs.json");
  server::AppState state = admission_state(folder);
  {
    std::lock_guard lock(state.shared->mutex);
    for (KeptJobRecord& record : records) {
      restore_kept_record(record, 1'800'000'000);
      state.shared->value.jobs.push_back(restored_job(std::move(record)));
    }
  }
  Submission submission;
  submission.request = *json::parse_value(chat);
  server::HttpRequest headers;
  const Auth auth{.subject = "key:bench", .authenticated = true};
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runtime([&io] { io.run(); });
  std::size_t admitted = 0;
  const WrittenBytes before = written_bytes();
  for (auto _ : bench) {
    auto acceptance =
        boost::asio::co_spawn(io, server::submit_job(state, headers, auth, submission), boost::asio::use_future).get();
    if (!acceptance) {
      bench.SkipWithError(acceptance.error().code.c_str());
      break;
    }
    if (++admitted % 100 == 0) {
      bench.PauseTiming();
      std::lock_guard lock(state.shared->mutex);
      JobTable& jobs = state.shared->value.jobs;
      while (jobs.size() > kept) jobs.erase(jobs.size() - 1);
      bench.ResumeTiming();
    }
  }
  const WrittenBytes after = written_bytes();
  const double n = static_cast<double>(bench.iterations());
  bench.counters["handed_bytes_per_admission"] = (after.handed - before.handed) / n;
  bench.counters["stored_bytes_per_admission"] = (after.stored - before.stored) / n;
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()));
  guard.reset();
  runtime.join();
  fs::remove_all(folder);
}
BENCHMARK(Admission)->Arg(0)->Arg(19'000)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

// The whole table written as jobs.json, as a fold of the journal does.
void WriteJobsFile1000(benchmark::State& bench) {
  const fs::path folder = bench_folder("jobs-file");
  std::vector<KeptJobRecord> records;
  for (int i = 0; i < 1000; ++i) records.push_back(finished_job_record(1'800'000'000 + static_cast<std::uint64_t>(i), "m1", 3));
  for (auto _ : bench)
    if (!server::write_jobs_records(folder, records)) bench.SkipWithError("write failed");
  bench.counters["file_bytes"] = static_cast<double>(fs::file_size(folder / "jobs.json"));
  fs::remove_all(folder);
}
BENCHMARK(WriteJobsFile1000)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- streams

std::string scenario_text() {
  std::string answer;
  for (int i = 0; i < chunks; ++i) answer += "w ";
  return R"({"answer": ")" + answer + R"(", "chunks": )" + std::to_string(chunks) + "}";
}

void ChatStream(benchmark::State& bench) {
  const fs::path folder = bench_folder("chat-stream");
  Process standin = start_standin(folder / "standin", scenario_text());
  Process server = start_server(folder / "data", scenario_text());
  const std::string key_header = "Authorization: Bearer bench-key\r\n";
  // The server's first request starts its engine.
  read_stream(server.port, "/v1/chat/completions", streamed_chat, "", "data: [DONE]");
  double direct = 0;
  double through = 0;
  for (auto _ : bench) {
    direct += read_stream(standin.port, "/v1/chat/completions", streamed_chat, key_header, "data: [DONE]");
    through += read_stream(server.port, "/v1/chat/completions", streamed_chat, "", "data: [DONE]");
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["direct_chunks_per_s"] = chunks * n / direct;
  bench.counters["server_chunks_per_s"] = chunks * n / through;
  bench.counters["chunks_per_s_ratio"] = direct / through;
  server.child = platform::JobChild{};
  standin.child = platform::JobChild{};
  fs::remove_all(folder);
}
BENCHMARK(ChatStream)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
