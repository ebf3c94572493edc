// CPU of one login try in the attempt windows, with the table at its bound:
// a try from an address of a network not yet tracked, and one from an
// address already tracked. Each is judged and counted as a login does it,
// under the login lock, so this is what a try holds the lock for.
#include <benchmark/benchmark.h>

#include <string>

#include "ai-core/front_door/login_windows.hpp"

namespace {

using namespace tavrin;

constexpr std::uint64_t start = 1'700'000'000;

// An address of the /24 numbered `n` (10.0.0.0/24 upwards).
LoginTrierKeys network_address(std::size_t n, int host = 20) {
  const std::string prefix = "10." + std::to_string(n >> 8 & 0xff) + "." + std::to_string(n & 0xff);
  return {prefix + "." + std::to_string(host), {prefix + ".0/24"}};
}

void try_once(LoginWindows& windows, const LoginTrierKeys& trier, std::uint64_t now) {
  const auto judged = windows.judge(trier, now);
  if (judged.kind == LoginWindows::Judgement::Kind::open) windows.count(trier, judged, now);
  benchmark::DoNotOptimize(judged);
}

// Windows of `networks` /24s, one try each.
LoginWindows filled(std::size_t networks) {
  LoginWindows windows;
  for (std::size_t n = 0; n < networks; ++n) try_once(windows, network_address(n), start);
  return windows;
}

// A new network's try at the bound: every iteration another /24.
void NewNetworkAtTheBound(benchmark::State& state) {
  LoginWindows windows = filled(LoginWindowLimits{}.table_bound);
  std::size_t next = LoginWindowLimits{}.table_bound;
  for (auto _ : state) try_once(windows, network_address(next++), start + 1);
  state.counters["windows"] = static_cast<double>(windows.size());
}
BENCHMARK(NewNetworkAtTheBound)->Unit(benchmark::kMicrosecond);

// An address already tracked, at the bound.
void TrackedAddressAtTheBound(benchmark::State& state) {
  LoginWindows windows = filled(LoginWindowLimits{}.table_bound);
  const LoginTrierKeys tracked = network_address(77);
  for (auto _ : state) {
    const auto judged = windows.judge(tracked, start + 1);
    benchmark::DoNotOptimize(judged);
  }
}
BENCHMARK(TrackedAddressAtTheBound)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
