// installed_file_digest of a 100 MiB program file (8 KiB reads, streamed into
// SHA-256) against `sha256sum` of the same file, as a ratio.
// TAVRIN_BENCH_DIGEST_BYTES sets another size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ai-updater/chat/installed_bundle.hpp"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each round times sha256sum and then installed_file_digest on one file that is written once
// before the loop.
void BM_InstalledDigestAgainstSha256sum(benchmark::State& state) {
  std::size_t bytes = 100u << 20;
  // std::stoull throws on text that does not start with a number, which ends the program instead
  // of measuring a wrong size.
  if (const char* size = std::getenv("TAVRIN_BENCH_DIGEST_BYTES")) bytes = std::stoull(size);
  const fs::path file = fs::temp_directory_path() / "tavrin-bench-digest.exe";
  {
    // The block closes the stream, and so flushes it, before either digest reads the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    // The last write is cut to what is left: 2.5 MiB goes out as 1, 1 and 0.5 MiB. A size of 0
    // writes nothing and leaves an empty file.
    for (std::size_t done = 0; done < bytes; done += block.size()) out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
  }
  double digest_seconds = 0;
  double reference_seconds = 0;
  for (auto _ : state) {
    const auto reference_start = std::chrono::steady_clock::now();
    // Running sha256sum first means the file has been read through once before our own digest is
    // timed.
    if (std::system(("sha256sum '" + file.string() + "' > /dev/null").c_str()) != 0) state.SkipWithError("sha256sum failed");
    reference_seconds += seconds_since(reference_start);
    const auto start = std::chrono::steady_clock::now();
    auto digest = tavrin::updater::installed_file_digest(file);
    digest_seconds += seconds_since(start);
    if (!digest) state.SkipWithError(digest.error().c_str());
    benchmark::DoNotOptimize(digest);
  }
  state.counters["digest_s"] = benchmark::Counter(digest_seconds, benchmark::Counter::kAvgIterations);
  state.counters["sha256sum_s"] = benchmark::Counter(reference_seconds, benchmark::Counter::kAvgIterations);
  // A quotient of the two sums over the same rounds: above 1 means slower than sha256sum, so 0.9 s
  // against 0.6 s gives 1.5.
  state.counters["ratio_to_sha256sum"] = reference_seconds > 0 ? digest_seconds / reference_seconds : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  fs::remove(file);
}

}  // namespace

BENCHMARK(BM_InstalledDigestAgainstSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
