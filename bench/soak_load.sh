#!/usr/bin/env bash
# The built server over the stand-in engine under an ordinary day's load for
# a long while: CLIENTS clients (50), each sending a request every 1 to 2 s
# for MINUTES minutes (10), mixing chat completions plain and streamed,
# Responses, file uploads and deletes, job lists and settings reads (see
# soak_load.py). Prints one line a minute: requests, p50 and p99, the /health
# p99, resident memory, the job records kept (and those whose result made
# room in the memory budget) and the bytes written.
# SOAK_SLOW=N of the clients (10) read streams only, at 4 KiB a second
# through a 4 KiB receive buffer; the engine's answers are 32 KiB, in 32
# chunks, so that each such stream lasts seconds. Each minute's line counts
# their streams that ended whole, with an error event, and cut short.
# SOAK_RECORDS=N starts from a jobs.json of N finished jobs (20000: the
# table at its cap, where each new job makes room); SOAK_RETENTION=S keeps
# results S seconds instead of the default 1800; SOAK_MEMORY=B sets
# max_memory_bytes; SOAK_SYNC_DELAY_MS=M makes each of the server's disk
# syncs take M ms longer (bench/slow_sync.c, preloaded), as on a disk that
# other work keeps busy.
#
#   bench/soak_load.sh [build-dir] [minutes] [clients]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
minutes=${2:-10}
clients=${3:-50}
source "$root/bench/load_common.sh"
standin_programs "$build"

work_folder_and_server

data="$work/data"
key=$("$fixture" --data-dir "$data" --engine "$engine" --model m1)
[ -n "${SOAK_RECORDS:-}" ] && write_jobs_file "$data/jobs.json" "$SOAK_RECORDS"
# The settings are read by a local caller without a key, as on a machine of one user.
python3 - "$data/settings.json" "${SOAK_RETENTION:-}" "${SOAK_MEMORY:-}" <<'PY'
import json, sys
with open(sys.argv[1]) as file:
    settings = json.load(file)
settings["require_client_keys"] = False
if sys.argv[2]:
    settings["result_retention_seconds"] = int(sys.argv[2])
if sys.argv[3]:
    settings["max_memory_bytes"] = int(sys.argv[3])
with open(sys.argv[1], "w") as file:
    json.dump(settings, file, indent=2)
PY
preload=
if [ -n "${SOAK_SYNC_DELAY_MS:-}" ]; then
  cc -shared -fPIC -O2 -o "$work/slow_sync.so" "$root/bench/slow_sync.c" -ldl
  preload=$work/slow_sync.so
fi
# Answers of 32 KiB: a slow reader's stream outlasts many jobs of the others.
python3 -c 'import json; print(json.dumps({"answer": "w" * 32768, "chunks": 32}))' \
  >"$data/engines/standin/runtime/standin-scenario.json"
port=$(free_port)
LD_PRELOAD=$preload "$server" --data-dir "$data" --port "$port" >"$work/server.out" 2>&1 &
server_pid=$!
await_server_ready "$port" "$work/server.out"
echo "$clients clients for $minutes minutes, a request every 1 to 2 s each, ${SOAK_SLOW:-10} of them slow readers"
python3 "$root/bench/soak_load.py" "$port" "$server_pid" "$data" "$key" "$minutes" "$clients" "${SOAK_SLOW:-10}"
