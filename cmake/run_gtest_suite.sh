#!/usr/bin/env bash
# run_gtest_suite.sh PROGRAM NAME FILTER: runs the cases of a gtest FILTER (a
# suite, or a whole program) in one process as the test entry NAME; the cases
# that fail run once more, alone, and decide the result. Up to eight servers, browsers and
# windows share one loaded machine, and a lost input event should not fail a
# whole suite; a real fault fails twice. A case that passes only on its retry
# goes to the run's record with the start of its first failure, and the test
# command's log names it at the end (test_summary.sh). Skips of either run
# count alike, and so does a sanitizer report or a crash: whatever the retry
# shows, either fails the entry.
# The counts, failures and skipped cases go to the run's record
# (test_record.sh). The program writes them to TAVRIN_TEST_RESULT
# (test-support/test_main.cpp), read here with builtins: a process started
# here costs more than a small suite.
set -uo pipefail
program=$1 name=$2 filter=$3
source "${BASH_SOURCE[0]%/*}/test_record.sh"
export TAVRIN_TEST_RESULT=${TMPDIR:-/tmp}/tavrin-result.$$.$RANDOM
trap 'rm -f "$TAVRIN_TEST_RESULT"' EXIT

# run FILTER: runs the program; sets status, passed, failed (names, ":"
# between), texts (the start of each failed case's failure, by name), skipped
# (names, a line each) and broken: why the program failed apart from its
# failed cases, or "" when it did not.
declare -A texts
run() {
  local kind case text counts=
  passed=0 failed= skipped= broken=
  texts=()
  : >"$TAVRIN_TEST_RESULT"
  "$program" "--gtest_filter=$1" 2>&1
  status=$?
  while read -r kind case text; do
    case $kind in
      counts) counts=$case passed=$case ;;
      skipped) skipped+=${skipped:+$'\n'}$case ;;
      failed) failed+=${failed:+:}$case texts[$case]=$text ;;
      sanitizer-report) broken="the program ended on a sanitizer report (see its output)" ;;
    esac
  done <"$TAVRIN_TEST_RESULT"
  local ended="the program ended with status $status"
  ((status > 128)) && ended="the program was ended by signal $((status - 128))"
  if [ -n "$broken" ]; then
    :
  elif [ -z "$counts" ]; then
    broken="$ended before it wrote its results"
  elif ((status > 1)) || { ((status != 0)) && [ -z "$failed" ]; }; then
    # gtest ends with 1 when cases failed; anything else is the program's own.
    broken="$ended"
  fi
}

run "$filter"
all_passed=$passed all_skipped=$skipped first_failed=$failed failures= retried=
declare -A first_texts=()
for case in "${!texts[@]}"; do first_texts[$case]=${texts[$case]}; done
[ -z "$broken" ] || failures="$name: $broken"
if [ -n "$first_failed" ]; then
  echo "--- once more: $first_failed"
  run "$first_failed"
  all_passed=$((all_passed + passed))
  all_skipped+=${all_skipped:+${skipped:+$'\n'}}$skipped
  [ -z "$broken" ] || failures+=${failures:+$'\n'}"$name: on the retry, $broken"
  declare -A outcome=()
  IFS=: read -ra names <<<"$failed"
  for case in "${names[@]}"; do outcome[$case]=failed; done
  while IFS= read -r case; do [ -z "$case" ] || outcome[$case]=skipped; done <<<"$skipped"
  IFS=: read -ra names <<<"$first_failed"
  for case in "${names[@]}"; do
    line="$case: ${first_texts[$case]}"
    case ${outcome[$case]:-passed} in
      failed) failures+=${failures:+$'\n'}$line ;;
      passed) retried+=${retried:+$'\n'}$line ;;
    esac
  done
fi
count=0
if [ -n "$failures" ]; then
  while IFS= read -r line; do count=$((count + 1)); done <<<"$failures"
fi
result=0
((count == 0)) || result=1
record_test "$name" "$all_passed" "$count" "$all_skipped" "$failures" "$retried" || result=1
exit "$result"
