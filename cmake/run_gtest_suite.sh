#!/usr/bin/env bash
# run_gtest_suite.sh PROGRAM SUITE [EXCLUDED]: runs one test suite in one
# process, less the EXCLUDED cases (a gtest pattern); the cases that fail run
# once more, alone, and decide the result. Up to eight servers, browsers and
# windows share one loaded machine, and a lost input event should not fail a
# whole suite; a real fault fails twice, and its first failure stays in the log.
# The counts and skipped cases go to the run's record (test_record.sh).
set -uo pipefail
program=$1 suite=$2 excluded=${3:-}
here=$(dirname "$0")
filter="$suite.*"
[ -n "$excluded" ] && filter+="-$excluded"
output=$(mktemp)
trap 'rm -f "$output"' EXIT

"$program" "--gtest_filter=$filter" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$output")
skipped=$(sed -n 's/^\[  SKIPPED \] \([^ ,]*\) (.* ms)$/\1/p' "$output" | sort -u)
failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).* ms)$/\1/p' "$output" | sort -u | paste -sd: -)
failures=0
if [ "$status" -ne 0 ]; then
  if [ -z "$failed" ]; then
    # No case named: the program itself failed (a crash or a sanitizer report).
    failures=1
  else
    echo "--- once more: $failed"
    "$program" "--gtest_filter=$failed" 2>&1 | tee "$output"
    status=${PIPESTATUS[0]}
    again=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$output")
    passed=$((${passed:-0} + ${again:-0}))
    failures=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).* ms)$/\1/p' "$output" | sort -u | wc -l)
    [ "$status" -ne 0 ] && [ "$failures" -eq 0 ] && failures=1
  fi
fi
bash "$here/test_record.sh" "$suite" "${passed:-0}" "$failures" "$skipped" || status=1
exit "$status"
