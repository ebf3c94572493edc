// Moving one 1 GiB component to another storage root, against `cp` of the
// same file followed by `sha256sum` of the copy: the move copies, digests
// while copying and reads the copy back once, so the ratio shows what the
// journal, the flushes and the verification cost beyond that.
// TAVRIN_BENCH_MOVE_BYTES sets another size; TAVRIN_BENCH_MOVE_DIR the folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/component_storage/storage_plan.hpp"
#include "ai-server/startup/state.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using namespace tavrin::server;

namespace {

// Size in bytes of the weights file. The variable is parsed as plain decimal and reading stops at
// the first other character, so 512M gives 512 bytes, not 512 MiB.
std::uint64_t component_bytes() {
  const char* text = std::getenv("TAVRIN_BENCH_MOVE_BYTES");
  return text != nullptr ? std::strtoull(text, nullptr, 10) : (std::uint64_t{1} << 30);
}

// Only builds the path; the caller creates the folders. The random suffix keeps runs apart, and
// the source, the reference copy and the new roots all lie below it, so the chosen folder decides
// which disk is measured.
fs::path bench_dir() {
  const char* text = std::getenv("TAVRIN_BENCH_MOVE_DIR");
  return fs::path(text != nullptr ? text : fs::temp_directory_path().string()) /
         ("tavrin-bench-move-" + random_token().substr(0, 8));
}

// Writes the weights file and returns its digest.
std::string write_weights(const fs::path& file, std::uint64_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
  // Writes whole 1 MiB blocks and cuts the last one: 2.5 MiB goes out as 1, 1 and 0.5. The counter
  // still grows by a full block, which ends the loop.
  for (std::uint64_t written = 0; written < bytes; written += block.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - written));
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
  // Closed before hashing, since bytes still in the stream's buffer would be missing from the
  // digest.
  out.close();
  return hash_file_sha256(file)->second;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MoveAgainstCpAndSha256sum(benchmark::State& state) {
  const std::uint64_t bytes = component_bytes();
  const fs::path base = bench_dir();
  const fs::path data = base / "data";
  for (const char* folder : {"models", "engines", "downloads"}) fs::create_directories(data / folder);
  Offer offer;
  offer.id = "big";
  offer.kind = "model";
  offer.name = "big";
  offer.version = "1";
  offer.sha256 = std::string(64, 'a');
  const fs::path folder = data / "models/big";
  fs::create_directories(folder);
  // Size and digest describe the file really written, unlike the filler digest of the offer
  // itself. Hashing happens here, outside both timed spans.
  offer.artifacts.push_back({"weights.gguf", bytes, write_weights(folder / "weights.gguf", bytes), {}});
  std::ofstream(folder / "offer.json") << json::to_pretty(offer);

  DataPaths paths;
  paths.data_dir = data;
  paths.storage = *load_storage_layout(data);
  double move_seconds = 0;
  double reference_seconds = 0;
  int round = 0;
  for (auto _ : state) {
    // Taken from the layout anew each round, so that a root changed by the previous move is
    // followed.
    const fs::path source = fs::path(paths.storage.root) / "models/big/weights.gguf";
    const fs::path copy = base / ("copy-" + std::to_string(round));
    // The && makes a failed cp fail the whole command; the quotes let paths with spaces through
    // the shell.
    const std::string command = "cp '" + source.string() + "' '" + copy.string() + "' && sha256sum '" +
                                copy.string() + "' > /dev/null";
    auto reference_start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
    reference_seconds += seconds_since(reference_start);
    // Removed between the two timed spans, so neither pays for it and the copy takes no space
    // during the move.
    fs::remove(copy);

    // The number rises only here, so copy-0 and root-0 belong to the same round and no round
    // reuses a root's name.
    auto root = resolve_storage_root(paths, (base / ("root-" + std::to_string(round++))).string());
    if (!root) {
      state.SkipWithError(root.error().code.c_str());
      break;
    }
    MigrationRequest request{*root, paths.storage.revision, true, {offer},
                             [](std::string_view, std::uint64_t) -> Result<void> { return {}; }, nullptr};
    auto move_start = std::chrono::steady_clock::now();
    auto moved = run_component_migration(paths, request);
    move_seconds += seconds_since(move_start);
    if (!moved) {
      state.SkipWithError(moved.error().code.c_str());
      break;
    }
  }
  // Sums are divided by the rounds: three moves totalling 6 s show as 2 s.
  state.counters["move_s"] = benchmark::Counter(move_seconds, benchmark::Counter::kAvgIterations);
  state.counters["cp_sha256sum_s"] = benchmark::Counter(reference_seconds, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = reference_seconds > 0 ? move_seconds / reference_seconds : 0;
  // The library's own time spans the whole loop, cp and sha256sum included, so bytes per second is
  // not the speed of the move alone; move_s is.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  fs::remove_all(base);
}
// Wall time, because cp and sha256sum work in child processes whose CPU time is not counted here.
BENCHMARK(BM_MoveAgainstCpAndSha256sum)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
