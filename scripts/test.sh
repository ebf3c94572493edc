#!/usr/bin/env bash
# Sets everything up, builds and runs every test: once in Release, once under
# AddressSanitizer and UndefinedBehaviorSanitizer in a clang build that also
# makes every fuzz target; then every fuzz target for a bounded number of
# inputs. The Release tests mostly wait on servers, timers and child
# processes, so they run while the sanitized build compiles beside them, at a
# lower priority; their log follows the build's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
# The real engine of the engine-facing tests, fetched and built once for the
# machine (scripts/real-engine.sh); without it each of them says how to provide one.
"$root/scripts/real-engine.sh" >/dev/null || true
jobs=$(nproc)
# A test that fails is run once more: the servers, browsers and windows that
# the tests start share one loaded machine. The end of the log names each test
# that passed only on a retry, with the start of its first failure.
retry="--repeat until-pass:2"
records=$(mktemp -d)
trap 'rm -rf "$records"' EXIT
# step NAME: marks the start of a step with the minutes since the command began.
started=$SECONDS
step() { printf '=== %s (at %d:%02d)\n' "$1" $(((SECONDS - started) / 60)) $(((SECONDS - started) % 60)); }
# known_costs DIR PASS: ctest starts the longest tests first when it knows
# their times, which a new build folder does not: its longest tests, defined
# last, would then run nearly alone at the end. A new folder starts from the
# times of a recorded run (cmake/test_costs/PASS.txt); ctest keeps them up to date.
known_costs() {
  local file=$1/Testing/Temporary/CTestCostData.txt
  [ -f "$file" ] || { mkdir -p "${file%/*}" && cp "$root/cmake/test_costs/$2.txt" "$file"; }
}

step "Release build"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release
known_costs "$root/build" release
(cd "$root/build" && TAVRIN_TEST_RECORD="$records/release" ctest --output-on-failure $retry -j "$jobs") \
  >"$records/release.log" 2>&1 &
release_tests=$!

step "Sanitized build, beside the Release tests"
CC=clang-16 CXX=clang++-16 nice -n 10 "$root/scripts/build.sh" "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug \
  -DTAVRIN_SANITIZE=ON -DTAVRIN_FUZZ=ON -DTAVRIN_BENCH=OFF
release_status=0
wait "$release_tests" || release_status=$?
step "Release tests (their log)"
cat "$records/release.log"

step "Sanitized tests"
known_costs "$root/build-asan" sanitized
sanitized_status=0
# intercept_tls_get_addr=0: clang 16's runtime takes a dynamic TLS block of a
# library loaded at run time (libcurl's) whose address happens to sit 16 bytes
# into a page for one of glibc 2.19's, reads a range from the words before it,
# and its leak check at exit then dies scanning that range ("Tracer caught
# signal 11"): a matter of where malloc put the block, so a program fails
# or passes as its allocations shift. Without the interception the leak
# check scans every other range as before.
(cd "$root/build-asan" && TAVRIN_TEST_RECORD="$records/sanitized" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure $retry -j "$jobs") 2>&1 | tee "$records/sanitized.log" || sanitized_status=${PIPESTATUS[0]}

step "Fuzz targets"
fuzz_status=0
TAVRIN_TEST_RECORD="$records/fuzz" "$root/fuzz/run.sh" "$root/build-asan" || fuzz_status=$?

step "Summary"
((release_status == 0)) || echo "Release tests failed (status $release_status)"
((sanitized_status == 0)) || echo "Sanitized tests failed (status $sanitized_status)"
((fuzz_status == 0)) || echo "A fuzz target failed"
bash "$root/cmake/test_summary.sh" "$records"
((release_status == 0 && sanitized_status == 0 && fuzz_status == 0))
