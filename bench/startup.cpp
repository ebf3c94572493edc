// Start-up of the built test server: the time from the program's start to its
// SERVER_READY line (median of 15 starts), and its resident memory once every
// background task runs, on an empty data directory and on a full one: 1,000
// jobs, 50 installed components (the stand-in engine and 47 models laid out by
// tavrin-server-fixture, and the capability fixture's model and engine), a
// signed capability cache the server accepts, and a day of resource history.
//
//   build/bench/bench-startup [starts] [server program]   (default: the build's tavrin-test-server)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai-core/engine/resource_history.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/capabilities/capability_cache.hpp"
#include "ai-server/engine/resource_telemetry.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/storage.hpp"
#include "bench/loopback.hpp"
#include "bench/standin_server.hpp"
#include "test-support/capability_fixtures.hpp"
#include "test-support/test_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

constexpr const char* keldo_host = "catalog.test";
// Every background task has had its first turn (the resource sampler's
// collection period is 5 s).
constexpr auto settle = std::chrono::seconds(7);

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::vector<KeptJobRecord> thousand_jobs(std::uint64_t now) {
  std::vector<KeptJobRecord> table;
  for (int i = 0; i < 1000; ++i)
    table.push_back(tavrin::bench::finished_job_record(now - 3600 + static_cast<std::uint64_t>(i), "m01", 1));
  return table;
}

// The last day, minute by minute, as the sampler leaves it.
resource_history::Stored day_of_history(std::uint64_t now) {
  resource_history::Stored stored;
  const std::uint64_t this_minute = now / 60 * 60;
  for (std::uint64_t n = resource_history::completed_minutes_kept; n >= 1; --n) {
    resource_history::Minute minute;
    minute.at = this_minute - n * 60;
    for (const char* name : {"cpu_percent", "system_memory_bytes", "gpu0_percent", "gpu0_memory_bytes"})
      minute.metrics[name] = resource_history::Aggregate{12.0 * 12, 20.0, 12, minute.at, minute.at + 55};
    stored.points.push_back(std::move(minute));
  }
  return stored;
}

void lay_out_full(const fs::path& data, const test_support::KnowledgeFixture& knowledge) {
  std::vector<std::string> arguments{TAVRIN_SERVER_FIXTURE, "--data-dir", data.string(), "--engine",
                                     TAVRIN_STANDIN_ENGINE};
  for (int i = 1; i <= 47; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "m%02d", i);
    arguments.insert(arguments.end(), {"--model", id});
  }
  std::string command;
  for (const auto& word : arguments) command += "'" + word + "' ";
  if (std::system((command + ">/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "tavrin-server-fixture failed\n");
    std::exit(1);
  }
  knowledge.install(data);
  bench::write_file(data / "capabilities" / "basic-3.json", server::capability_cache_text(knowledge.cache(1)));
  const std::uint64_t now = unix_now();
  if (!server::write_jobs_records(data, thousand_jobs(now)) || !server::save_resource_history(data, day_of_history(now))) {
    std::fprintf(stderr, "could not write the data directory\n");
    std::exit(1);
  }
}

// One line of /proc/<pid>/status, in KiB: VmRSS, or RssAnon (the private
// part; the rest is program and library pages shared with the page cache).
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  return -1;
}

// CPU time the process has used so far, to the nanosecond, threads that have
// already ended included (the user and system times of /proc/<pid>/stat come
// in 10 ms ticks).
double cpu_ms(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return -1;
  return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
}

// The page faults the process has taken so far that needed no disk read:
// on a virtual machine each costs tens of microseconds, and most of a start.
long minor_faults(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 7; ++i) fields >> skip;  // state .. flags
  long faults = -1;
  fields >> faults;
  return faults;
}

struct Start {
  double ready_ms = 0;
  double cpu_ms = 0;
  double faults = 0;
  long rss_kib = -1;
  long anonymous_kib = -1;
};

// One start to its ready line, and with `measure_memory` its memory once settled.
const char* server_program = nullptr;

// The same port every time: a port given on the command line is saved in the
// settings, and a new one each start would make every start rewrite them.
Start start_once(const fs::path& data, std::uint16_t port_number, bool measure_memory) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const std::string port = std::to_string(port_number);
  std::vector<std::string> words{server_program, "--data-dir", data.string(), "--port", port};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto started = Clock::now();
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string seen;
  char buffer[4096];
  Start result;
  while (seen.find("SERVER_READY") == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) {
      std::fprintf(stderr, "the server ended before it was ready:\n%s\n", seen.c_str());
      std::exit(1);
    }
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  result.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  result.cpu_ms = cpu_ms(pid);
  result.faults = static_cast<double>(minor_faults(pid));
  if (measure_memory) {
    std::this_thread::sleep_for(settle);
    result.rss_kib = status_kib(pid, "VmRSS:");
    result.anonymous_kib = status_kib(pid, "RssAnon:");
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  return result;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report(const char* name, const fs::path& data, int starts) {
  const std::uint16_t port = bench::free_port();
  start_once(data, port, false);  // warms the page cache and lets the first start's writes settle
  std::vector<double> ready, cpu, faults;
  for (int i = 0; i < starts; ++i) {
    const Start start = start_once(data, port, false);
    ready.push_back(start.ready_ms);
    cpu.push_back(start.cpu_ms);
    faults.push_back(start.faults);
  }
  std::vector<double> rss, anonymous;
  for (int i = 0; i < 3; ++i) {
    const Start start = start_once(data, port, true);
    rss.push_back(static_cast<double>(start.rss_kib) / 1024.0);
    anonymous.push_back(static_cast<double>(start.anonymous_kib) / 1024.0);
  }
  std::printf("%-6s ready: median %6.1f ms, fastest %6.1f ms, slowest %6.1f ms (%d starts); CPU to ready: median "
              "%5.1f ms, fastest %5.1f ms; page faults %.0f; idle RSS %.1f MiB, %.1f MiB of it anonymous (median of "
              "3, %lld s after ready)\n",
              name, median(ready), *std::ranges::min_element(ready), *std::ranges::max_element(ready), starts,
              median(cpu), *std::ranges::min_element(cpu), median(faults), median(rss), median(anonymous),
              static_cast<long long>(settle.count()));
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 15;
  server_program = argc > 2 ? argv[2] : TAVRIN_TEST_SERVER_BINARY;
  const fs::path folder = bench::bench_folder("startup");
  test_support::SigningKey key;
  test_support::KnowledgeFixture knowledge(key, keldo_host,
                                           {{"model/weights.gguf", "GGUF weights"},
                                            {"model/projector.gguf", "GGUF projector"},
                                            {"bin/llama-server", "engine"},
                                            {"lib/libllama.so", "library"}});
  knowledge.add_revision();
  bench::write_file(folder / "keldo.pem", key.public_pem());
  ::setenv("TAVRIN_TEST_KELDO_HOST", keldo_host, 1);
  ::setenv("TAVRIN_TEST_KELDO_CREDENTIAL", "credential", 1);
  ::setenv("TAVRIN_TEST_KELDO_KEY_ID", key.key_id().c_str(), 1);
  ::setenv("TAVRIN_TEST_KELDO_PUBLIC_KEY_FILE", (folder / "keldo.pem").c_str(), 1);
  // Nothing outside loopback: the catalog service's name leads nowhere.
  ::setenv("TAVRIN_TEST_CONNECT_TO", (std::string(keldo_host) + ":443:127.0.0.1:9").c_str(), 1);

  fs::create_directories(folder / "empty");
  lay_out_full(folder / "full", knowledge);
  report("empty", folder / "empty", starts);
  report("full", folder / "full", starts);
  // The full directory's cache must have been accepted, or the figure is not that of a full start.
  if (!fs::exists(folder / "full" / "capabilities" / "basic-3.json")) std::fprintf(stderr, "capability cache dropped\n");
  fs::remove_all(folder);
  return 0;
}
