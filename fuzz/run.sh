#!/usr/bin/env bash
# run.sh BUILD_DIR [RUNS] [SECONDS]: runs every fuzz target built in BUILD_DIR
# over its seeds for RUNS inputs (at most SECONDS each), as many at once as
# there are cores. A crash, a leak, a timeout or running out of memory fails
# the run; the input that did it is kept in BUILD_DIR/fuzz-artifacts/. New
# inputs go to a scratch folder, never into the seeds. Each target's result
# goes to the test run's record (cmake/test_record.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
runs=${2:-20000}
seconds=${3:-20}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
symbolizer=/usr/lib/llvm-16/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# fuzz_one PROGRAM: one target; prints its result once it ends.
fuzz_one() {
  local program=$1 name seeds log
  name=${program##*/fuzz-}
  seeds="$root/fuzz/corpus/$name"
  local args=(-runs="$runs" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1
              -artifact_prefix="$artifacts/$name-")
  [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
  mkdir -p "$scratch/$name"
  log="$scratch/$name.log"
  source "$root/cmake/test_record.sh"
  if "$program" "${args[@]}" "$scratch/$name" "$seeds" >"$log" 2>&1; then
    echo "fuzz-$name: $(grep -m1 '^Done' "$log")"
    record_test "fuzz-$name" 1 0 ""
  else
    { echo "fuzz-$name: FAILED (inputs kept in $artifacts)"; tail -n 80 "$log"; } >"$scratch/$name.failed"
    cat "$scratch/$name.failed"
    record_test "fuzz-$name" 0 1 ""
    return 1
  fi
}
export -f fuzz_one
export root runs seconds scratch artifacts

programs=()
for program in "$build"/fuzz/fuzz-*; do
  [ -x "$program" ] && [ -f "$program" ] && programs+=("$program")
done
if ((${#programs[@]} == 0)); then
  echo "no fuzz targets in $build/fuzz" >&2
  exit 1
fi
printf '%s\0' "${programs[@]}" | xargs -0 -n 1 -P "$(nproc)" bash -c 'fuzz_one "$1"' _
