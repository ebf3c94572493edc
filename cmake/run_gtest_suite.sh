#!/usr/bin/env bash
# run_gtest_suite.sh PROGRAM SUITE: runs one test suite in one process; the
# cases that fail run once more, alone, and decide the result. Up to eight
# servers, browsers and windows share one loaded machine, and a lost input
# event should not fail a whole suite; a real fault fails twice, and its first
# failure stays in the log.
set -uo pipefail
program=$1 suite=$2
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$program" "--gtest_filter=$suite.*" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && exit 0
failed=$(sed -n 's/^\[  FAILED  \] \([^ ,]*\).* ms)$/\1/p' "$output" | sort -u | paste -sd: -)
# No case named: the program itself failed (a crash or a sanitizer report).
[ -n "$failed" ] || exit "$status"
echo "--- once more: $failed"
exec "$program" "--gtest_filter=$failed"
