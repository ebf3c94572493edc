# Sourced by the test runners. record_test NAME PASSED FAILED SKIPPED_NAMES:
# adds one test entry's counts to the run's record, TAVRIN_TEST_RECORD (a file
# the test command reads at the end), and its skipped cases, one a line; shell
# builtins only. Under CI=true a skipped case fails its entry: CI runs on a
# machine that has everything, and a skip there hides a test that never ran.
record_test() {
  local name=$1 passed=$2 failed=$3 skipped=$4 count=0 line
  if [ -n "$skipped" ]; then
    while IFS= read -r line; do count=$((count + 1)); done <<<"$skipped"
  fi
  if [ -n "${TAVRIN_TEST_RECORD:-}" ]; then
    {
      echo "counts $name $passed $failed $count"
      if [ -n "$skipped" ]; then
        while IFS= read -r line; do echo "skipped $name: $line"; done <<<"$skipped"
      fi
    } >>"$TAVRIN_TEST_RECORD"
  fi
  if [ "$count" -gt 0 ] && [ "${CI:-}" = true ]; then
    printf 'skipped under CI=true, which counts as a failure:\n%s\n' "$skipped"
    return 1
  fi
  return 0
}
