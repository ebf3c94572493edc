#!/usr/bin/env bash
# Sets everything up, builds and runs every test: once in Release, once under
# AddressSanitizer and UndefinedBehaviorSanitizer; then every fuzz target for
# a bounded number of inputs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=$(nproc)
# A test that fails is run once more, and its first failure stays in the log:
# the servers, browsers and windows that the tests start share one loaded machine.
retry="--repeat until-pass:2"

"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
(cd "$root/build" && ctest --output-on-failure $retry -j "$jobs")

"$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_SANITIZE=ON -DTAVRIN_BENCH=OFF
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure $retry -j "$jobs")

CC=clang-16 CXX=clang++-16 "$root/scripts/build.sh" "$root/build-fuzz" -DCMAKE_BUILD_TYPE=Debug -DTAVRIN_FUZZ=ON \
  -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF
"$root/fuzz/run.sh" "$root/build-fuzz"
