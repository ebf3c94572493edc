# Sourced by the test runners. record_test NAME PASSED FAILED SKIPPED_NAMES
# [FAILURES] [RETRIED]: adds one run of a test entry to the run's record,
# TAVRIN_TEST_RECORD (a file the test command reads at the end,
# test_summary.sh), with shell builtins only. SKIPPED_NAMES has a skipped case
# a line; FAILURES and RETRIED have a line "CASE: TEXT" for each case that
# failed in the end, and for each that passed only on the runner's own retry,
# TEXT the start of its first failure. Every line of the record names its
# entry, since entries run side by side; the "counts" line closes one run.
# Under CI=true a skipped case fails its entry: CI runs on a machine that has
# everything, and a skip there hides a test that never ran.
record_test() {
  local name=$1 passed=$2 failed=$3 skipped=$4 failures=${5:-} retried=${6:-} count=0 line
  if [ -n "$skipped" ]; then
    while IFS= read -r line; do count=$((count + 1)); done <<<"$skipped"
    if [ "${CI:-}" = true ]; then
      while IFS= read -r line; do failures+=${failures:+$'\n'}"$line: skipped under CI=true"; done <<<"$skipped"
    fi
  fi
  if [ -n "${TAVRIN_TEST_RECORD:-}" ]; then
    {
      if [ -n "$retried" ]; then
        while IFS= read -r line; do echo "retried $name $line"; done <<<"$retried"
      fi
      if [ -n "$failures" ]; then
        while IFS= read -r line; do echo "failure $name $line"; done <<<"$failures"
      fi
      if [ -n "$skipped" ]; then
        while IFS= read -r line; do echo "skipped $name: $line"; done <<<"$skipped"
      fi
      echo "counts $name $passed $failed $count"
    } >>"$TAVRIN_TEST_RECORD"
  fi
  if [ "$count" -gt 0 ] && [ "${CI:-}" = true ]; then
    printf 'skipped under CI=true, which counts as a failure:\n%s\n' "$skipped"
    return 1
  fi
  return 0
}
