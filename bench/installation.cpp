// A large artifact fetched from the fake catalog service over loopback
// HTTPS into its download file and proved by size and SHA-256, and the
// proof alone, each against `sha256sum` of the same file. 256 MiB by
// default; TAVRIN_BENCH_INSTALL_BYTES sets another size (1073741824 for 1 GiB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ai-core/tokens.hpp"
#include "ai-server/catalog/download.hpp"
#include "ai-server/startup/path_containment.hpp"
#include "ai-server/startup/state.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/run_sync.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::server;
using tavrin::testing::run_sync;

namespace {

// The test certificate is made for this name. Only the connect_to entry leads it to loopback, so
// the URL keeps a name the certificate can match.
constexpr const char* host = "catalog.test";
constexpr const char* path = "/local-ai/models/big/1/model/weights.gguf";

// The variable is read as a plain decimal count of bytes. Parsing stops at the first character
// that is not a digit, so "1G" means 1 byte and a text without leading digits means 0.
std::uint64_t artifact_bytes() {
  const char* text = std::getenv("TAVRIN_BENCH_INSTALL_BYTES");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : (std::uint64_t{256} << 20);
}

// The product alone would repeat every 256 bytes. The shifted index changes every 512 bytes, so
// neighbouring blocks differ: byte 0 is 0, while at byte 512 the product's low byte is 0 again and
// the XOR with 1 makes it 1.
std::string artifact_content(std::uint64_t bytes) {
  std::string content(static_cast<std::size_t>(bytes), '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return content;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns -1 when the command fails, which no real duration can be. The time includes starting the
// shell and the program, a share that matters more the smaller the file is.
double sha256sum_seconds(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(("sha256sum '" + file.string() + "' > /dev/null").c_str()) != 0) return -1;
  return seconds_since(start);
}

void BM_DownloadAndDigestAgainstSha256sum(benchmark::State& bench) {
  const std::uint64_t bytes = artifact_bytes();
  const fs::path base = fs::temp_directory_path() / ("tavrin-bench-install-" + random_token().substr(0, 8));
  fs::create_directories(base / "downloads");
  auto ca = test_support::make_test_ca(base / "ca", {host});
  if (!ca) {
    bench.SkipWithError("openssl could not make the test authority");
    return;
  }
  const std::string content = artifact_content(bytes);
  const std::string digest = sha256_hex(content);
  test_support::FakeHttpsService service(*ca);
  service.put(path, test_support::Resource{200, content});

  AppState state;
  state.shared = std::make_shared<Locked<SharedData>>();
  state.paths = std::make_shared<DataPaths>();
  state.paths->data_dir = base;
  platform::HttpClientOptions options;
  options.ca_file = ca->ca_file.string();
  // The form is host:port:connect-host:connect-port, as curl takes it. Port 443 is what an https
  // URL without a port asks for; the service really listens on a port of its own.
  options.connect_to = {std::string(host) + ":443:127.0.0.1:" + std::to_string(service.port())};
  state.http_client = std::make_shared<const platform::HttpClient>(*platform::HttpClient::create(options));
  const std::string operation = start_operation(state, "install", "big", bytes).value();

  const fs::path file = base / "downloads" / ("big-" + digest + ".part");
  double download_seconds = 0;
  double digest_seconds = 0;
  double reference_seconds = 0;
  for (auto _ : bench) {
    // The file of the round before already holds the whole artifact, so it goes first and every
    // round fetches all the bytes.
    fs::remove(file);
    const auto start = std::chrono::steady_clock::now();
    DownloadRequest request{operation, "https://" + std::string(host) + path, file, bytes, 0, DownloadProfile::artifact, {}};
    auto fetched = run_sync(download_to_part_file(state, std::move(request)));
    // Proved inside the timed span, so download_seconds covers the fetch and the proof together.
    auto proved = verify_file_digest(file, bytes, digest);
    download_seconds += seconds_since(start);
    // The proof can fail in two ways: the check itself gives an error, or it completes and answers
    // false.
    if (!fetched || !proved || !*proved) {
      bench.SkipWithError("download or digest failed");
      break;
    }
    // The proof alone, on the file just written and read above, so that it and sha256sum both work
    // on recently used data.
    const auto digest_start = std::chrono::steady_clock::now();
    auto again = verify_file_digest(file, bytes, digest);
    digest_seconds += seconds_since(digest_start);
    if (!again || !*again) bench.SkipWithError("digest failed");
    const double reference = sha256sum_seconds(file);
    if (reference < 0) bench.SkipWithError("sha256sum failed");
    reference_seconds += reference;
  }
  // The library divides these sums by the iteration count: 6 seconds over 3 rounds is reported as
  // 2.
  bench.counters["download_digest_s"] = benchmark::Counter(download_seconds, benchmark::Counter::kAvgIterations);
  bench.counters["digest_s"] = benchmark::Counter(digest_seconds, benchmark::Counter::kAvgIterations);
  bench.counters["sha256sum_s"] = benchmark::Counter(reference_seconds, benchmark::Counter::kAvgIterations);
  // Both sums cover the same rounds, so their quotient needs no averaging: 3 s against 2 s gives
  // 1.5. A reference of zero reports 0 instead of dividing by it.
  bench.counters["download_ratio"] = reference_seconds > 0 ? download_seconds / reference_seconds : 0;
  bench.counters["digest_ratio"] = reference_seconds > 0 ? digest_seconds / reference_seconds : 0;
  bench.SetBytesProcessed(static_cast<std::int64_t>(bytes) * bench.iterations());
  fs::remove_all(base);
}
// Real time is used because much of a round is spent waiting on other processes and on the
// service, which this thread's CPU time would leave out.
BENCHMARK(BM_DownloadAndDigestAgainstSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
