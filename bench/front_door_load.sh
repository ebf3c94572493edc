#!/usr/bin/env bash
# Requests per second and latency of GET /health on the built server, with
# keep-alive connections: HTTP/1.1 through wrk, HTTP/2 cleartext through
# h2load. Both tools are installed on first use (Debian packages wrk and
# nghttp2-client); they are measuring tools only, not build dependencies.
#
#   bench/front_door_load.sh [build-dir] [seconds] [connections]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
connections=${3:-32}
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))
server="$build/ai-server/tavrin-ai-server"
[ -x "$server" ] || { echo "no server at $server: build first" >&2; exit 1; }

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v h2load >/dev/null || missing+=(nghttp2-client)
if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

data=$(mktemp -d)
out=$(mktemp)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$server" --data-dir "$data" --port "$port" >"$out" 2>&1 &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$data" "$out"
}
trap cleanup EXIT

for _ in $(seq 100); do
  grep -q "SERVER_READY port=$port" "$out" && break
  sleep 0.1
done
grep -q "SERVER_READY port=$port" "$out" || { cat "$out" >&2; exit 1; }
url="http://127.0.0.1:$port/health"
curl -sf "$url" >/dev/null

echo "== HTTP/1.1 keep-alive: wrk, $connections connections, $threads threads, ${seconds}s"
wrk --latency -t "$threads" -c "$connections" -d "${seconds}s" "$url"

echo
echo "== HTTP/2 cleartext: h2load, $connections connections, 10 streams each, ${seconds}s"
h2load -t "$threads" -c "$connections" -m 10 -D "$seconds" "$url"
