// Checking a 250 MiB update package (its length, SHA-256 and prehashed
// minisign signature in one read), against `sha256sum` of the file followed
// by `minisign -V` of it: the ratio shows what reading once saves or costs.
// TAVRIN_BENCH_PACKAGE_BYTES sets another size; TAVRIN_BENCH_PACKAGE_DIR the folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ai-core/tokens.hpp"
#include "ai-updater/contract/release_rules.hpp"
#include "test-support/minisign_fixture.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

std::uint64_t package_bytes() {
  const char* text = std::getenv("TAVRIN_BENCH_PACKAGE_BYTES");
  // The default is 250 * 1,048,576 = 262,144,000 bytes. Text that does not start with a number
  // reads as 0, which gives an empty package.
  return text != nullptr ? std::strtoull(text, nullptr, 10) : (std::uint64_t{250} << 20);
}

// Only names the folder, with eight random characters to keep runs apart; the caller creates and
// removes it.
fs::path bench_dir() {
  const char* text = std::getenv("TAVRIN_BENCH_PACKAGE_DIR");
  return fs::path(text != nullptr ? text : fs::temp_directory_path().string()) /
         ("tavrin-bench-package-" + random_token().substr(0, 8));
}

void write_package(const fs::path& file, std::uint64_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, '\0');
  // The product's low byte repeats every 256 positions, and the shifted index varies it: position
  // 0 gives 0, position 256 gives 2.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
  for (std::uint64_t written = 0; written < bytes; written += block.size()) {
    // Cuts the last block to size: 1,500,000 bytes are written as 1,048,576 and then 451,424.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - written));
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
}

// Takes the digest from the sha256sum program, so the expected value does not come from the code
// being measured. The output starts with 64 hex digits, followed by the file name; if the command
// cannot be started the result is empty.
std::string sha256_of(const fs::path& file) {
  const std::string command = "sha256sum '" + file.string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out.substr(0, 64);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_VerifyPackageAgainstSha256sumAndMinisign(benchmark::State& state) {
  const std::uint64_t bytes = package_bytes();
  const fs::path base = bench_dir();
  fs::create_directories(base);
  const fs::path package = base / "package.deb";
  write_package(package, bytes);
  test_support::MinisignKeys keys;
  const std::string signature = keys.sign_file(package);
  // minisign looks for the signature beside the package under this name, as the command below
  // passes no signature path.
  std::ofstream(base / "package.deb.minisig", std::ios::binary) << signature;
  std::ofstream(base / "key.pub", std::ios::binary) << keys.public_key_file();

  updater::Release release;
  release.size = bytes;
  release.sha256 = sha256_of(package);
  release.signature = base64_encode(signature);
  const auto key = updater::parse_trusted_key(keys.trusted_key_text());
  if (!key) {
    state.SkipWithError("key");
    return;
  }
  // Reads the package twice, once for each program; && lets minisign run only after sha256sum has
  // succeeded.
  const std::string reference = "sha256sum '" + package.string() + "' > /dev/null && minisign -Vq -p '" +
                                (base / "key.pub").string() + "' -m '" + package.string() + "'";
  double verify_seconds = 0;
  double reference_seconds = 0;
  // Each iteration runs both sides, so the benchmark's own time covers their sum; the separate
  // timers feed the counters.
  for (auto _ : state) {
    auto reference_start = std::chrono::steady_clock::now();
    if (std::system(reference.c_str()) != 0) state.SkipWithError("sha256sum or minisign failed");
    reference_seconds += seconds_since(reference_start);
    auto verify_start = std::chrono::steady_clock::now();
    auto verified = updater::verify_package_file(package, release, *key);
    verify_seconds += seconds_since(verify_start);
    if (!verified) {
      state.SkipWithError(verified.error().c_str());
      break;
    }
  }
  state.counters["verify_s"] = benchmark::Counter(verify_seconds, benchmark::Counter::kAvgIterations);
  state.counters["sha256sum_minisign_s"] = benchmark::Counter(reference_seconds, benchmark::Counter::kAvgIterations);
  // Both sums cover the same iterations, so they divide directly: 0.6 s against 1.2 s gives 0.5,
  // and below 1 the single read is faster.
  state.counters["ratio"] = reference_seconds > 0 ? verify_seconds / reference_seconds : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  fs::remove_all(base);
}
// Real time is needed because the reference works in child processes, whose CPU time is not
// counted as this one's.
BENCHMARK(BM_VerifyPackageAgainstSha256sumAndMinisign)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
