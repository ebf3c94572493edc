#!/usr/bin/env bash
# The job queue's admission under what callers leave behind, each kind on a
# fresh data directory with the stand-in engine and its model m1, callers by
# client key:
# - unread-results: a budget of 24 MiB and 48 MiB; one key submits up to 120
#   background jobs with 1 MB answers and never fetches them, then another
#   key's chats are tried for 10 s.
# - small-budget: max_memory_bytes 32 MiB; four keys send plain chats until
#   2,400 are answered, then a fifth key's chat.
# - large-beside-small: the default budget; 40 keys post 2 MB chats, each
#   again as soon as it is answered, while another key's 8 MB chat is tried
#   after each refusal's Retry-After (a second where none is given) until it
#   is answered, for 60 s.
# - unread-owners, unread-keyless: 24 MiB and 48 MiB, 1 MB answers; four
#   keys, or one keyless program of the account nobody on 127.0.7.1-4, leave
#   background results unread for 30 s, then a fifth key's chats and keyless
#   chats from 127.0.0.1 are tried for 10 s.
# - accepted-kept: the same budget and answers; four keys submit background
#   jobs for 40 s, then read every accepted one back with their own keys.
# - turns-then-large: the default budget; 64 keys each send one 6 MB chat
#   and never come back, beside 40 keys' 2 MB chats, then another key's
#   6 MB chat is tried for 60 s.
# Each prints what the callers were answered (status and code, and the
# Retry-After of refusals).
#
#   bench/job_admission.sh [build-dir] [kind...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
kinds=${*:-unread-results small-budget large-beside-small unread-owners unread-keyless accepted-kept turns-then-large}
source "$root/bench/load_common.sh"
standin_programs "$build"

work_folder_and_server

for kind in $kinds; do
  data="$work/$kind"
  "$fixture" --data-dir "$data" --engine "$engine" --model m1 >/dev/null
  budget=
  case $kind in
    unread-results | unread-owners | unread-keyless | accepted-kept)
      budget=$((25165824 + 48 * 1048576))
      python3 -c 'import json; print(json.dumps({"answer": "x" * 1000000, "chunks": 10}))' \
        >"$data/engines/standin/runtime/standin-scenario.json"
      ;;
    small-budget) budget=$((32 * 1048576)) ;;
    # A prompt the stand-in counts as 64 tokens, whatever its size: the large chats fit the model.
    large-beside-small | turns-then-large) echo '{"prompt_tokens":64}' >"$data/engines/standin/runtime/standin-scenario.json" ;;
    *) echo "unknown kind $kind" >&2; exit 1 ;;
  esac
  python3 - "$data/settings.json" "$budget" <<'PY'
import json, sys
with open(sys.argv[1]) as file:
    settings = json.load(file)
if sys.argv[2]:
    settings["max_memory_bytes"] = int(sys.argv[2])
# Keyless callers, as the chat program on this machine is one.
settings["require_client_keys"] = False
with open(sys.argv[1], "w") as file:
    json.dump(settings, file, indent=2)
PY
  port=$(free_port)
  "$server" --data-dir "$data" --port "$port" >"$work/server.out" 2>&1 &
  server_pid=$!
  await_server_ready "$port" "$work/server.out"
  python3 "$root/bench/job_admission.py" "$kind" "$port"
  stop_server
done
