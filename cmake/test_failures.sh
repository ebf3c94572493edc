#!/usr/bin/env bash
# test_failures.sh LOG...: for each ctest log, the tests that failed in the end
# (its "The following tests FAILED" list), each once with the start of its
# first failed run's output, so that the end of the test command's log says
# what broke without a search through the passes above.
set -uo pipefail
for log in "$@"; do
  [ -f "$log" ] || continue
  awk -v lines=40 '
    # The output of a failed run follows its "***" result line up to the next
    # line of ctest progress.
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / || /^ *Test +#[0-9]+: / || /^ *Start +[0-9]+: / {
      capture = ""
      if ($0 ~ /\*\*\*/) {
        name = $0; sub(/^.*Test +#[0-9]+: /, "", name); sub(/ \.+.*$/, "", name)
        if (!(name in first)) { first[name] = $0 "\n"; count[name] = 0; capture = name }
      }
      next
    }
    /^The following tests FAILED:/ { listing = 1; next }
    listing && /^[ \t]+[0-9]+ - / {
      name = $0; sub(/^[ \t]+[0-9]+ - /, "", name); sub(/ \([^)]*\)$/, "", name)
      failed[++failures] = name
      next
    }
    listing { listing = 0 }
    # gtest progress lines say nothing of the failure.
    /^\[ +(RUN|OK) +\]/ || /^\[[-=]+\]/ || /^Note: Google Test filter/ { next }
    capture != "" && count[capture] < lines { first[capture] = first[capture] $0 "\n"; count[capture]++ }
    END {
      for (i = 1; i <= failures; i++) {
        printf "--- FAILED %s\n%s", failed[i], (failed[i] in first) ? first[failed[i]] : "(no output)\n"
      }
    }' "$log"
done
