#pragma once
// The built server over one installed stand-in engine and model, and the
// stand-in on its own, for the benchmarks that compare a stream read through
// the server with the same answer read directly. Needs TAVRIN_STANDIN_ENGINE
// and TAVRIN_SERVER_BINARY.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/process_launcher.hpp"
#include "bench/loopback.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::bench {

// Returns an empty folder. A second call with the same name in one process deletes what the first
// one's folder held.
inline std::filesystem::path bench_folder(std::string_view name) {
  namespace fs = std::filesystem;
  // The process id keeps benchmarks running at the same time apart: name "startup" in process 4242
  // gives tavrin-bench-startup-4242.
  fs::path folder = fs::temp_directory_path() / ("tavrin-bench-" + std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so a program launched afterwards
  // finds the bytes in the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The id is also the folder name under engines/ and the entry in the model's compatible_engines;
// change them together. The caller adds the artifacts through install.
inline Offer engine_offer() {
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

inline Offer model_offer() {
  Offer model;
  model.id = "m1";
  model.kind = "model";
  model.name = "m1";
  model.version = "1.0.0";
  model.weights = "model.gguf";
  model.compatible_engines = {"standin"};
  // The same context size that start_engine_alone passes as --ctx-size, so both sides of a
  // comparison are set up alike.
  model.context = 8192;
  return model;
}

// A finished job's record with every member filled, as a busy server keeps them.
inline KeptJobRecord finished_job_record(std::uint64_t created_at, const std::string& model, std::uint32_t revision) {
  Metadata record;
  record.id = new_uuid_v4();
  record.owner = "key:" + new_uuid_v4();
  // The hashes start from the random id and owner, so records made in a loop differ in them as
  // well.
  record.fingerprint = sha256_hex(record.id);
  record.submission_fingerprint = sha256_hex(record.owner);
  record.receipt_hash = sha256_hex(record.fingerprint);
  // The times stay in order within a record: created at 1000, it starts at 1001 and completes at
  // 1009. The execution below repeats the start time.
  record.created_at = created_at;
  record.started_at = created_at + 1;
  record.completed_at = created_at + 9;
  record.status = JobStatus::completed;
  record.model = model;
  record.engine = "standin";
  record.profile_revision = revision;
  record.priority = "interactive";
  record.kind = "inference";
  record.client_metadata = Provenance{};
  record.admission_context = 8192;
  record.admission_model_fingerprint = sha256_hex("model");
  record.execution = Execution{sha256_hex("model"), model, "standin", revision, 8192, "cpu", std::nullopt, created_at + 1};
  return KeptJobRecord{record};
}

// Tries up to 1000 times with 10 ms between tries, so it gives up after roughly ten seconds.
// Success shows only that something listens on the port; the probing connection is closed unused.
inline bool wait_for_port(std::uint16_t port) {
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

// Both times count from before the connection is made. `first` stays 0 if the end marker arrives
// without the first one having been seen.
struct StreamTimes {
  double first = 0;  // seconds until `first` had arrived
  double whole = 0;  // seconds until `end` had arrived
};

// One POST, its connection included, read until `end` has arrived.
inline StreamTimes time_stream(std::uint16_t port, const std::string& path, const std::string& body,
                               const std::string& extra_headers, std::string_view first, std::string_view end) {
  const auto started = std::chrono::steady_clock::now();
  const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  const int fd = connect_loopback(port);
  if (fd < 0) std::abort();
  // extra_headers is pasted in directly before Content-Type, so each header in it must bring its
  // own closing CRLF; an empty string adds none.
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                              extra_headers + "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // The request goes out in a single write, and a partial one counts as a failure.
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
  std::string tail;
  char buffer[65536];
  StreamTimes times;
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    tail.append(buffer, static_cast<std::size_t>(n));
    // Zero means not seen yet, so later matches leave the time alone. This check comes before the
    // one for `end`, so `first` is never later than `whole` even when one read brings both.
    if (times.first == 0 && tail.find(first) != std::string::npos) times.first = since();
    done = tail.find(end) != std::string::npos;
    // The kept 256 bytes let a marker split between two reads still be found, up to 257 bytes
    // long, while the search stays short on a long stream. With 1200 bytes held, the first 944 go.
    // Trimming must follow both searches.
    if (tail.size() > 256) tail.erase(0, tail.size() - 256);
  }
  ::close(fd);
  // The loop also ends on a closed connection or a read error; a stream cut short must not pass
  // for a fast one.
  if (!done) std::abort();
  times.whole = since();
  return times;
}

// One streamed POST read until `end` has arrived; the seconds it took.
inline double read_stream(std::uint16_t port, const std::string& path, const std::string& body,
                          const std::string& extra_headers, std::string_view end) {
  return time_stream(port, path, body, extra_headers, end, end).whole;
}

struct Process {
  platform::JobChild child;
  std::uint16_t port = 0;
};

// An engine alone, `folder`'s llama-server with the server's command line
// and then `extra`, behind the key "bench-key".
inline Process start_engine_alone(const std::filesystem::path& folder, const std::filesystem::path& model,
                                  const std::vector<std::string>& extra = {}) {
  // Written before the launch, as the command line names this file.
  write_file(folder / "key", "bench-key");
  Process process;
  process.port = free_port();
  std::vector<std::string> arguments{"--model", model.string(), "--alias", "m1", "--host", "127.0.0.1", "--port",
                                     std::to_string(process.port), "--api-key-file", (folder / "key").string(),
                                     "--parallel", "1", "--ctx-size", "8192", "--n-gpu-layers", "0", "--batch-size",
                                     "512", "--jinja", "--no-webui", "--no-context-shift", "--log-colors", "off",
                                     "--log-verbosity", "4"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  auto child = platform::launch_process({.program = folder / "llama-server",
                                         .arguments = std::move(arguments),
                                         .working_directory = folder,
                                         .environment = {"PATH=/usr/bin:/bin"}});
  // The port is polled only if the launch succeeded.
  if (!child || !wait_for_port(process.port)) std::abort();
  process.child = std::move(*child);
  return process;
}

// The stand-in engine alone, answering as `scenario` says, behind the key "bench-key".
inline Process start_standin(const std::filesystem::path& folder, const std::string& scenario) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  fs::copy_file(TAVRIN_STANDIN_ENGINE, folder / "llama-server", fs::copy_options::overwrite_existing);
  write_file(folder / "standin-scenario.json", scenario);
  return start_engine_alone(folder, folder / "model");
}

// Writes the component's offer.json from the file as it lies in the folder, so that file must
// already be there in its final form. The offer is taken by value, and the caller's copy stays
// unchanged.
inline void install(const std::filesystem::path& folder, Offer offer, const std::string& file) {
  const std::string bytes = file_bytes(folder / file);
  offer.artifacts.push_back(Artifact{file, bytes.size(), sha256_hex(bytes), std::nullopt});
  offer.download_bytes = 1;
  offer.sha256 = std::string(64, '0');
  write_file(folder / "offer.json", json::to_pretty(offer));
}

// The built server over `data` as laid out, with its installed components' records.
inline Process start_laid_out_server(const std::filesystem::path& data) {
  // The file name here must equal the executable in engine_offer, as the one below must equal the
  // weights in model_offer.
  install(data / "engines" / "standin", engine_offer(), "runtime/llama-server");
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

// The built server over `data` with model "m1" on the stand-in engine, which answers as `scenario` says.
inline Process start_server(const std::filesystem::path& data, const std::string& scenario) {
  namespace fs = std::filesystem;
  const fs::path runtime = data / "engines" / "standin" / "runtime";
  fs::create_directories(runtime);
  // Overwriting lets the same data folder be used for another start; without the option an
  // existing copy would throw.
  fs::copy_file(TAVRIN_STANDIN_ENGINE, runtime / "llama-server", fs::copy_options::overwrite_existing);
  write_file(runtime / "standin-scenario.json", scenario);
  write_file(data / "models" / "m1" / "model.gguf", "GGUF stand-in weights");
  return start_laid_out_server(data);
}

}  // namespace tavrin::bench
