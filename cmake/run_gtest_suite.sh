#!/usr/bin/env bash
# run_gtest_suite.sh PROGRAM NAME FILTER: runs the cases of a gtest FILTER (a
# suite, or a whole program) in one process as the test entry NAME; the cases
# that fail run once more, alone, and decide the result. Up to eight servers, browsers and
# windows share one loaded machine, and a lost input event should not fail a
# whole suite; a real fault fails twice, and its first failure stays in the log.
# The counts and skipped cases go to the run's record (test_record.sh). The
# program writes them to TAVRIN_TEST_RESULT (test-support/test_main.cpp), read
# here with builtins: a process started here costs more than a small suite.
set -uo pipefail
program=$1 name=$2 filter=$3
source "${BASH_SOURCE[0]%/*}/test_record.sh"
export TAVRIN_TEST_RESULT=${TMPDIR:-/tmp}/tavrin-result.$$.$RANDOM
trap 'rm -f "$TAVRIN_TEST_RESULT"' EXIT

# run FILTER: runs the program; sets status, passed, failed (names, ":" between)
# and skipped (names, a line each). No result file: the program itself failed.
run() {
  local kind name counts=
  passed=0 failed= skipped=
  : >"$TAVRIN_TEST_RESULT"
  "$program" "--gtest_filter=$1" 2>&1
  status=$?
  while read -r kind name; do
    case $kind in
      counts) counts=$name; passed=${name%% *} ;;
      skipped) skipped+=${skipped:+$'\n'}$name ;;
      failed) failed+=${failed:+:}$name ;;
    esac
  done <"$TAVRIN_TEST_RESULT"
  [ -n "$counts" ] || failed=
  [ -n "$counts" ] || [ "$status" -ne 0 ] || status=1
}

run "$filter"
first_passed=$passed first_skipped=$skipped failures=0
if [ "$status" -ne 0 ]; then
  if [ -z "$failed" ]; then
    # No case named: the program itself failed (a crash or a sanitizer report).
    failures=1
  else
    echo "--- once more: $failed"
    run "$failed"
    passed=$((first_passed + passed))
    failures=0
    if [ -n "$failed" ]; then
      IFS=: read -ra names <<<"$failed"
      failures=${#names[@]}
    fi
    [ "$status" -ne 0 ] && [ "$failures" -eq 0 ] && failures=1
  fi
fi
record_test "$name" "$passed" "$failures" "$first_skipped" || status=1
exit "$status"
