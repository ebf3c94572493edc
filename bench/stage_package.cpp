// Staging a 250 MiB update package the way the updater's stage task does
// (chunks of up to 1 MiB, each followed by a flushed journal rewrite, then
// the signature and digest checked and the file renamed into the cache),
// against `curl` fetching the same body from the same fake release service
// into /dev/null: the ratio is what the journal and the checks cost.
// TAVRIN_BENCH_STAGE_BYTES sets another size.
#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/helper/package_download.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/updater_settings.hpp"
#include "test-support/release_fixtures.hpp"
#include "test-support/test_ca.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

// Stands in the certificate and in the package URL; connect_to leads it to the fake service on
// loopback.
constexpr const char* host = "releases.test";

// Without the variable the size is 250 << 20, or 262,144,000 bytes. A set variable is read as
// decimal digits up to the first other character.
std::uint64_t stage_bytes() {
  const char* text = std::getenv("TAVRIN_BENCH_STAGE_BYTES");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : (std::uint64_t{250} << 20);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A transaction as it stands when the download begins. Each call makes a new id, so no round
// shares one with the round before.
updater::Transaction downloading(const std::string& version) {
  updater::Transaction t;
  t.id = new_uuid_v4();
  t.previous_version = "1.0.4";
  t.version = version;
  t.channel = "stable";
  t.phase = "downloading";
  t.health_timeout_seconds = 60;
  return t;
}

// Sets process-wide values, the system data folder and the updater settings, so it has to run
// alone in its process. Each round stages the package through download_package and then fetches
// the same URL with curl.
void BM_StageAgainstCurl(benchmark::State& bench) {
  const std::uint64_t bytes = stage_bytes();
  const fs::path base = fs::temp_directory_path() / ("tavrin-bench-stage-" + random_token().substr(0, 8));
  fs::create_directories(base / "ProgramData");
  // Comes before the first use of storage_root(), so that the storage is created under the
  // temporary folder.
  platform::set_system_data_folder(base / "ProgramData");
  if (!platform::create_storage_directory(platform::storage_root())) {
    bench.SkipWithError("no storage root");
    return;
  }
  auto ca = test_support::make_test_ca(base / "ca", {host});
  if (!ca) {
    bench.SkipWithError("openssl could not make the test authority");
    return;
  }
  std::string content(bytes, '\0');
  // The shifted index changes every 128 bytes and breaks the 256-byte cycle of the product: byte 0
  // is 0, but byte 256 is 0 XOR 2, which is 2.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 7));
  test_support::FakeHttpsService service(*ca);
  test_support::ReleaseFixture releases(service, host);
  const updater::Release release = releases.put_package_release("1.3.0", content);
  content.clear();
  const std::string url = "https://" + std::string(host) + test_support::ReleaseFixture::package_path(release);
  const std::string connect_to = std::string(host) + ":443:127.0.0.1:" + std::to_string(service.port());
  auto settings = updater::built_updater_settings();
  // The fixture's catalog settings go in first; the test authority and the loopback route are then
  // added to the trust settings, and the whole is installed in one call.
  settings.catalog = releases.settings();
  settings.catalog_trust.ca_file = ca->ca_file.string();
  settings.catalog_trust.connect_to = {connect_to};
  updater::set_updater_settings(settings);
  // The fixture gives the signed release as JSON text. Its manifest and signature are taken out as
  // strings, unchanged, because a signature holds only for the exact bytes that were signed.
  const json::Value document = *json::parse_value(releases.signed_release_json(release));
  const updater::SignedRelease signed_release{std::string(document.as_object().at("manifest").as_string()),
                                              std::string(document.as_object().at("signature").as_string())};

  double stage_seconds = 0;
  double curl_seconds = 0;
  std::uint64_t progress_writes = 0;
  for (auto _ : bench) {
    // A package staged in the round before would still be in the cache, so it is removed and each
    // round downloads in full.
    fs::remove_all(platform::storage_root() / "cache");
    const updater::Transaction transaction = downloading("1.3.0");
    // download_package receives only the transaction's id, so the transaction itself is written to
    // the journal beforehand, outside the timed span.
    if (!updater::write_journal(transaction)) bench.SkipWithError("journal");
    // Nothing here sets the flag, so no round is cut short by it.
    const auto abort = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    auto staged = updater::download_package(transaction.id, release, signed_release, abort);
    stage_seconds += seconds_since(start);
    if (!staged) {
      bench.SkipWithError(staged.error().c_str());
      break;
    }
    // Worked out from the size, not counted: the division rounds up, so with chunks of 1 MiB a 250
    // MiB package adds 250 and one byte more adds 251.
    progress_writes += (bytes + updater::download_chunk_limit - 1) / updater::download_chunk_limit;

    // curl gets the same authority and the same route, so it too makes a verified TLS connection,
    // and the ratio compares the work done after the bytes arrive.
    const std::string command = "curl -s -o /dev/null --cacert '" + ca->ca_file.string() + "' --connect-to '" +
                                connect_to + "' '" + url + "'";
    const auto curl_start = std::chrono::steady_clock::now();
    const int status = std::system(command.c_str());
    curl_seconds += seconds_since(curl_start);
    if (status != 0) bench.SkipWithError("curl failed");
  }
  bench.counters["stage_s"] = benchmark::Counter(stage_seconds, benchmark::Counter::kAvgIterations);
  bench.counters["curl_s"] = benchmark::Counter(curl_seconds, benchmark::Counter::kAvgIterations);
  bench.counters["journal_writes"] = benchmark::Counter(static_cast<double>(progress_writes), benchmark::Counter::kAvgIterations);
  bench.counters["ratio_to_curl"] = curl_seconds > 0 ? stage_seconds / curl_seconds : 0;
  bench.SetBytesProcessed(static_cast<std::int64_t>(bytes) * bench.iterations());
  // Puts the built settings back, because those installed above point to a service and an
  // authority file that end with this function.
  updater::set_updater_settings(updater::built_updater_settings());
  fs::remove_all(base);
}
// Two rounds are fixed because each moves the whole package twice, and real time counts the
// waiting on curl and the service.
BENCHMARK(BM_StageAgainstCurl)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
