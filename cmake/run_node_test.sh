#!/usr/bin/env bash
# run_node_test.sh NAME COMMAND...: runs a suite of Node's test runner or of
# Vitest and adds its counts and skipped tests to the run's record
# (test_record.sh).
set -uo pipefail
name=$1; shift
here=$(dirname "$0")
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$@" 2>&1 | tee "$output"
status=${PIPESTATUS[0]}
plain=$(sed 's/\x1b\[[0-9;]*m//g' "$output")
# Node's runner ends on "# pass N" (tap) or "ℹ pass N" (spec) lines; Vitest on
# "Tests  N passed | M skipped (T)".
node_count() { printf '%s\n' "$plain" | sed -n "s/^\(# \|ℹ \)$1 \([0-9]*\)$/\2/p" | tail -1; }
vitest_count() { printf '%s\n' "$plain" | grep -E '^ *Tests +[0-9]' | tail -1 | grep -oE "[0-9]+ $1" | grep -oE '[0-9]+'; }
passed=$(node_count pass) failed=$(node_count fail) skipped=$(node_count skipped)
if [ -z "$passed" ]; then
  passed=$(vitest_count passed) failed=$(vitest_count failed) skipped=$(vitest_count skipped)
fi
passed=${passed:-0} failed=${failed:-0} skipped=${skipped:-0}
[ "$status" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
names=
if [ "$skipped" -gt 0 ]; then
  names=$(printf '%s\n' "$plain" | grep -E '# SKIP|↓ ' | sed 's/^[[:space:]]*//' | sort -u)
  [ -n "$names" ] || names="$skipped tests"
fi
source "$here/test_record.sh"
record_test "$name" "$passed" "$failed" "$names" || status=1
exit "$status"
