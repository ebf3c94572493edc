// CPU of one login try in the attempt windows, with the table at its bound:
// a try from an address of a network not yet tracked, and one from an
// address already tracked. Each is judged and counted as a login does it,
// under the login lock, so this is what a try holds the lock for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "ai-core/front_door/login_windows.hpp"

namespace {

using namespace tavrin;

constexpr std::uint64_t start = 1'700'000'000;

// An address of the /24 numbered `n` (10.0.0.0/24 upwards), with the
// networks it folds into: its /16 and /8, or with `wider` false its /24 alone.
LoginTrierKeys network_address(std::size_t n, bool wider = true) {
  const std::string b = "10." + std::to_string(n >> 8 & 0xff);
  const std::string prefix = b + "." + std::to_string(n & 0xff);
  LoginTrierKeys keys{prefix + ".20", {prefix + ".0/24"}};
  if (wider) keys.folds.insert(keys.folds.end(), {b + ".0.0/16", "10.0.0.0/8"});
  return keys;
}

void try_once(LoginWindows& windows, const LoginTrierKeys& trier, std::uint64_t now) {
  const auto judged = windows.judge(trier, now);
  if (judged.kind == LoginWindows::Judgement::Kind::open) windows.count(trier, judged, now);
  benchmark::DoNotOptimize(judged);
}

// Windows of `networks` /24s, one try each.
LoginWindows filled(std::size_t networks, bool wider) {
  LoginWindows windows;
  for (std::size_t n = 0; n < networks; ++n) try_once(windows, network_address(n, wider), start);
  return windows;
}

// New networks' tries at the bound, each timed: the mean, and the slowest,
// which is how long one try may hold the lock.
void new_networks(benchmark::State& state, bool wider) {
  LoginWindows windows = filled(LoginWindowLimits{}.table_bound, wider);
  std::size_t next = LoginWindowLimits{}.table_bound;
  double slowest = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    try_once(windows, network_address(next++ % 65'536, wider), start + 1);
    slowest = std::max(slowest, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
  }
  state.counters["windows"] = static_cast<double>(windows.size());
  state.counters["slowest_us"] = slowest;
}

// A new network's try at the bound, every iteration another /24: the table
// folds networks into their /16s to keep room.
void NewNetworkAtTheBound(benchmark::State& state) { new_networks(state, true); }
BENCHMARK(NewNetworkAtTheBound)->Unit(benchmark::kMicrosecond);

// The same with nothing to fold: networks without wider prefixes, a table
// full of them.
void NewNetworkAtTheBoundNothingToFold(benchmark::State& state) { new_networks(state, false); }
BENCHMARK(NewNetworkAtTheBoundNothingToFold)->Unit(benchmark::kMicrosecond);

// An address already tracked, at the bound.
void TrackedAddressAtTheBound(benchmark::State& state) {
  LoginWindows windows = filled(LoginWindowLimits{}.table_bound, false);
  const LoginTrierKeys tracked = network_address(77, false);
  for (auto _ : state) {
    const auto judged = windows.judge(tracked, start + 1);
    benchmark::DoNotOptimize(judged);
  }
}
BENCHMARK(TrackedAddressAtTheBound)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
