#!/usr/bin/env bash
# test_record.sh NAME PASSED FAILED SKIPPED_NAMES: adds one test entry's counts
# to the run's record, TAVRIN_TEST_RECORD (a file the test command reads at
# the end), and its skipped cases, one a line. Under CI=true a skipped case
# fails its entry: CI runs on a machine that has everything, and a skip there
# hides a test that never ran.
set -uo pipefail
name=$1 passed=$2 failed=$3 skipped=$4
count=0
[ -n "$skipped" ] && count=$(printf '%s\n' "$skipped" | wc -l)
if [ -n "${TAVRIN_TEST_RECORD:-}" ]; then
  {
    echo "counts $name $passed $failed $count"
    [ -n "$skipped" ] && printf '%s\n' "$skipped" | sed "s|^|skipped $name: |"
  } >>"$TAVRIN_TEST_RECORD"
fi
if [ "$count" -gt 0 ] && [ "${CI:-}" = true ]; then
  printf 'skipped under CI=true, which counts as a failure:\n%s\n' "$skipped"
  exit 1
fi
exit 0
