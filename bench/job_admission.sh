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
# - many-keys-52, many-keys-64, many-keys-500, local-accounts-64: 24 MiB and
#   48 MiB, 1 MB answers; that many keys, or keyless programs of as many
#   local accounts, each leave one or two answers unread and then top the
#   room up until an answer finds none; then a newcomer's 20 chats, five
#   keyless chats from 127.0.0.1 and three background jobs, /health probed
#   every 20 ms throughout.
# - restart-kept: 24 MiB and 4 MiB; one key's 150 background jobs left
#   unread, a SIGTERM restart, a kill -9 restart, another key's 1 MB
#   answers, then the 150 read back by their owner.
# - proxy-streams, proxy-records: behind the trusted reverse proxy, one
#   account's program names a new client in X-Forwarded-For on every
#   request: 1,000 of them follow its 8 jobs, or each leaves a record
#   unread until refused; then another account's program.
# - followers-128: 128 keys follow one key's job; then another key's stream
#   on its own job, and the owner's.
# - turns-5000: as turns-then-large, the 64 keys replaced by 5,000 local
#   accounts' keyless chats, after the 6 MB chat first asked.
# - new-key-per-second: 24 MiB and 48 MiB, 1 MB answers; a new key every
#   second for 2 minutes, each leaving answers unread until refused, beside
#   another key's chat and background job every second.
# - new-keys-10-per-second: the default budget, the engine half a second a
#   job; ten new keys a second for a minute, each filling the queue's places
#   it is granted with background jobs, beside another key's chats, each again
#   after a refusal's Retry-After.
# Each prints what the callers were answered (status and code, and the
# Retry-After of refusals).
#
# - churning-keys, churning-keys-revoked: 24 MiB and 48 MiB, 1 MB answers; a
#   new key every second for 4 minutes, each submitting background jobs
#   whose answers it never reads, again at once after every answer (or
#   revoked a second after its first refusal), beside another key's chat and
#   background job every second, each again after a refusal's Retry-After:
#   the tries each took to be admitted.
#
#   bench/job_admission.sh [build-dir] [kind...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
kinds=${*:-unread-results small-budget large-beside-small unread-owners unread-keyless accepted-kept turns-then-large
  many-keys-52 many-keys-64 many-keys-500 local-accounts-64 restart-kept proxy-streams proxy-records followers-128
  turns-5000 new-key-per-second new-keys-10-per-second churning-keys churning-keys-revoked}
source "$root/bench/load_common.sh"
standin_programs "$build"

work_folder_and_server

for kind in $kinds; do
  data="$work/$kind"
  "$fixture" --data-dir "$data" --engine "$engine" --model m1 >/dev/null
  budget=
  scenario="$data/engines/standin/runtime/standin-scenario.json"
  megabyte_answers() { python3 -c 'import json; print(json.dumps({"answer": "x" * 1000000, "chunks": 10}))' >"$scenario"; }
  case $kind in
    unread-results | unread-owners | unread-keyless | accepted-kept | many-keys-* | local-accounts-* | new-key-per-second | churning-keys*)
      budget=$((25165824 + 48 * 1048576))
      megabyte_answers
      ;;
    restart-kept) budget=$((25165824 + 4 * 1048576)) ;;
    small-budget) budget=$((32 * 1048576)) ;;
    # A prompt the stand-in counts as 64 tokens, whatever its size: the large chats fit the model.
    large-beside-small | turns-then-large | turns-5000) echo '{"prompt_tokens":64}' >"$scenario" ;;
    proxy-streams | followers-128) echo '{"chunks":3,"chunk_interval_ms":20000}' >"$scenario" ;;
    proxy-records) ;;
    new-keys-10-per-second) echo '{"chunks":2,"chunk_interval_ms":250}' >"$scenario" ;;
    *) echo "unknown kind $kind" >&2; exit 1 ;;
  esac
  case $kind in
    proxy-*)
      # Behind a reverse proxy of this machine, proxy.test on 443.
      mkdir -m 0700 -p "$data/tls"
      echo '{"config":{"mode":"reverse_proxy","domain":"proxy.test","public_https_port":443}}' >"$data/tls/state.json"
      ;;
  esac
  python3 - "$data/settings.json" "$budget" "$kind" <<'PY'
import json, sys
with open(sys.argv[1]) as file:
    settings = json.load(file)
if sys.argv[2]:
    settings["max_memory_bytes"] = int(sys.argv[2])
# Keyless callers, as the chat program on this machine is one; but where keys
# are revoked, so that a revoked key is no caller at all.
settings["require_client_keys"] = sys.argv[3] == "churning-keys-revoked"
with open(sys.argv[1], "w") as file:
    json.dump(settings, file, indent=2)
PY
  port=$(free_port)
  start_server() {
    "$server" --data-dir "$data" --port "$port" >"$work/server.out" 2>&1 &
    server_pid=$!
    await_server_ready "$port" "$work/server.out"
  }
  start_server
  if [ "$kind" = restart-kept ]; then
    python3 "$root/bench/job_admission.py" restart-submit "$port" "$work/kept.json"
    stop_server
    start_server
    kill -9 "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    megabyte_answers
    start_server
    python3 "$root/bench/job_admission.py" restart-read "$port" "$work/kept.json"
  else
    python3 "$root/bench/job_admission.py" "$kind" "$port"
  fi
  stop_server
done
