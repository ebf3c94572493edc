#!/usr/bin/env bash
# The built server under slow and hostile clients, one kind after the other:
# HTTP/2 streams whose request never ends, HTTP/1.1 bodies trickled a byte a
# second, answers nobody reads, and 31 MiB bodies from callers without a key
# (client keys required). Each of these kinds opens COUNT connections from
# 127.0.1.x (250 per address) and waits for the server to close them, at
# most the kind's limit. Then 31 MiB bodies no route reads: 100 keyless to
# /api/v1/jobs, 100 to /api/v1/security/login, 50 GET /health; 60 keyed
# chat bodies at once; one program holding 1,024 HTTP/2 requests that never
# end from 127.0.0.1 for 100 s; 40 rounds of 2,000 aborted uploads; and,
# with the administrator password set, wrong logins from 300 addresses as
# fast as 16 clients go, while the right one is tried from fresh addresses;
# then four keys' 4 uploads each trickled beside another key's uploads, and wrong
# logins from 300 threads, each try from a new address of 127.0.0.0/8, while
# the right one is tried from [::1].
# Meanwhile a normal client asks GET /health on a new connection every
# 20 ms from 127.0.0.1. Prints for each kind the slowest close, the /health
# latency (p50, p99, max), the server's peak resident memory (VmHWM, reset
# before each kind), and its resident memory 10 s after the kind ended
# against the idle figure. Loopback only.
#
# With the stand-in engine and its model m1 installed (quick answers, but a
# slow one for the event streams): one key's 1,024 clients on one job's event
# stream from 127.0.0.1 for 40 s; 6,000 keyless login bodies held unfinished
# from 8 addresses while a keyed 1 MiB chat is sent every 3 s; 40 keyed
# clients of 2 MiB chats beside another key's 8 MiB one, for 40 s; 60 keyed
# clients of 31 MiB chats for 30 s; one key's 40 chats of 2 MiB held open
# while a keyless login and another key's 1 MiB chat are sent every 3 s.
# Last, as the account nobody (so the script runs as root), 2,000 keyless
# login bodies held open and wrong logins from 200 threads, each try from a
# new address of 127.0.0.0/8, while the right password is tried from
# 127.0.0.1 every 2 s by this script's account.
#
#   bench/hostile_clients.sh [build-dir] [count]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
count=${2:-4000}
server="$build/ai-server/tavrin-ai-server"
[ -x "$server" ] || { echo "no server at $server: build first" >&2; exit 1; }
source "$root/bench/load_common.sh"

# The driver's sockets and the server's: the hard limit for both.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= count + 256)) || { echo "descriptor limit $(ulimit -n) is below $count + 256" >&2; exit 1; }

work=$(mktemp -d)
server_pid=
health_pid=
cleanup() {
  for pid in $health_pid $server_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $health_pid $server_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/data"
# The stand-in engine and its model m1 (the key the fixture prints is not used).
"$build/test-support/tavrin-server-fixture" --data-dir "$work/data" \
  --engine "$build/test-support/tavrin-standin-engine" --model m1 >/dev/null
scenario=$work/data/engines/standin/runtime/standin-scenario.json
echo '{"prompt_tokens":64}' >"$scenario"
port=$(free_port)
"$server" --data-dir "$work/data" --port "$port" >"$work/server.out" 2>&1 &
server_pid=$!
await_server_ready "$port" "$work/server.out"

# A key for the keyed kinds, then client keys required: a caller without
# one is refused on its head.
key=$(python3 - "$port" <<'EOF'
import json, sys, urllib.request
base = f"http://127.0.0.1:{sys.argv[1]}/api/v1"
def call(method, path, body):
    request = urllib.request.Request(base + path, data=json.dumps(body).encode(), method=method,
                                     headers={"Content-Type": "application/json"})
    return json.load(urllib.request.urlopen(request))
client = call("POST", "/clients", {"name": "bench", "scopes": ["inference"]})
settings = json.load(urllib.request.urlopen(base + "/settings"))
settings["require_client_keys"] = True
call("PUT", "/settings", settings)
print(client["key"])
EOF
)
export BENCH_KEY=$key
# A second key, whose uploads go beside the held uploads of the first and
# three more, and whose 8 MiB chats beside the first one's 2 MiB chats.
new_key() {
  python3 - "$port" "$1" <<'EOF'
import json, sys, urllib.request
request = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/api/v1/clients", method="POST",
                                 data=json.dumps({"name": sys.argv[2], "scopes": ["inference"]}).encode(),
                                 headers={"Content-Type": "application/json"})
print(json.load(urllib.request.urlopen(request))["key"])
EOF
}
BENCH_OTHER_KEY=$(new_key bench-other)
BENCH_HOLDING_KEYS=$(new_key bench-holding-1),$(new_key bench-holding-2),$(new_key bench-holding-3)
export BENCH_OTHER_KEY BENCH_HOLDING_KEYS

status_kib() { sed -n "s/^$1:[[:space:]]*\([0-9]*\) kB/\1/p" "/proc/$server_pid/status"; }
mib() { echo "$(($1 / 1024)) MB"; }

driver="$root/bench/hostile_clients.py"
sleep 2
idle=$(status_kib VmRSS)
echo "$count connections of each slow kind; server limits: body 20 s + 1 s per 500 B (5 min in all), answers 60 s" \
  "without progress, idle 60 s; the kind's wait bound in brackets; server idle RSS $(mib "$idle")"
# kind and the longest the server may take to close it, in seconds:
# h2-open-stream: the body time (20 s) resets the stream, the idle time (60 s) and GOAWAY's grace end it.
# h1-trickle: the body time, 20 s plus 1 s per 500 bytes (one byte a second: about 20 s).
# unread-answer: the send time, 60 s after the client's side last acknowledged a byte; an answer that
#   waited for the system's TCP memory (freed as the first ones are given up) starts its count late.
# keyless-body and the other 31 MiB kinds: refused on the head, or past the server's budget of body
#   bytes, at once; an unread body ends the connection after 1 s of lingering.
# event-streams, held-logins, large-beside-small and chats-31mib go on for their bound; event-streams
#   makes the engine slow for its job and quick again after (unloading it needs no password).
# local-hold and logins go on for their bound; aborted-uploads takes what its rounds take.
# logins and login-networks set the administrator password unless it is, so they run after the
#   kinds that need none; held-uploads needs none either.
# held-uploads: four keys' 4 uploads each trickle for the kind's time while another key uploads.
# held-keyed-bodies goes on for its bound, before the login kinds: its keyless login needs no password.
# other-account-logins runs its flood as nobody (runuser), its probes as this script's account.
# KINDS="unread-answer keyless-body" runs only those.
for kind_limit in h2-open-stream:90 h1-trickle:30 unread-answer:150 keyless-body:15 keyless-jobs:15 \
  keyless-login:15 health-body:15 keyed-chat:60 local-hold:100 aborted-uploads:0 \
  event-streams:40 held-logins:40 large-beside-small:40 chats-31mib:30 held-keyed-bodies:40 logins:60 \
  held-uploads:90 login-networks:60 other-account-logins:60; do
  [[ -z ${KINDS:-} || " $KINDS " == *" ${kind_limit%%:*} "* ]] || continue
  kind=${kind_limit%%:*}
  limit=${kind_limit##*:}
  rm -f "$work/stop"
  python3 "$driver" health "$port" "$work/stop" >"$work/health.out" &
  health_pid=$!
  echo 5 >"/proc/$server_pid/clear_refs"
  printf '[%3s s] ' "$limit"
  case $kind in
    keyless-jobs | keyless-login) python3 "$driver" load "$kind" "$port" 100 "$limit" ;;
    health-body) python3 "$driver" load "$kind" "$port" 50 "$limit" ;;
    keyed-chat) python3 "$driver" load "$kind" "$port" 60 "$limit" ;;
    local-hold) python3 "$driver" hold "$port" 1024 "$limit" ;;
    aborted-uploads) python3 "$driver" aborted "$port" 40 2000 ;;
    event-streams) python3 "$driver" event-streams "$port" 1024 "$limit" "$scenario" ;;
    held-logins) python3 "$driver" held-logins "$port" 6000 "$limit" ;;
    large-beside-small) python3 "$driver" bodies "$port" 40 2 "$limit" 8 ;;
    chats-31mib) python3 "$driver" bodies "$port" 60 31 "$limit" ;;
    logins) python3 "$driver" logins "$port" 300 16 "$limit" ;;
    held-uploads) python3 "$driver" held-uploads "$port" "$limit" ;;
    login-networks) python3 "$driver" login-networks "$port" 300 "$limit" ;;
    held-keyed-bodies) python3 "$driver" held-keyed-bodies "$port" 40 2 "$limit" ;;
    other-account-logins)
      runuser -u nobody -- python3 "$driver" account-flood "$port" 2000 200 "$limit" &
      flood_pid=$!
      python3 "$driver" login-probes "$port" "$limit" 2
      wait "$flood_pid"
      ;;
    *) python3 "$driver" load "$kind" "$port" "$count" "$limit" ;;
  esac
  touch "$work/stop"
  wait "$health_pid"
  health_pid=
  peak=$(status_kib VmHWM)
  sleep 10
  echo "        $(cat "$work/health.out"); server peak RSS $(mib "$peak"), 10 s after $(mib "$(status_kib VmRSS)")" \
    "(idle $(mib "$idle"))"
done
