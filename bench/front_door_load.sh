#!/usr/bin/env bash
# GET /health on the built server beside nginx answering the same bytes, in
# one run: HTTP/1.1 keep-alive through wrk, HTTP/2 cleartext (prior
# knowledge) through h2load. For each case: requests per second, and CPU
# time per request of the serving processes (utime + stime from
# /proc/<pid>/stat before and after the load; for nginx the master and its
# workers). The server runs with its full guard and headers; nginx with two
# workers and no access log. Missing tools are installed with apt-get
# (nginx-light, wrk, nghttp2-client); they are measuring tools only.
#
#   bench/front_door_load.sh [build-dir] [seconds] [connections]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
seconds=${2:-10}
connections=${3:-32}
threads=2
streams=10
server="$build/ai-server/tavrin-ai-server"
[ -x "$server" ] || { echo "no server at $server: build first" >&2; exit 1; }
source "$root/bench/load_common.sh"
install_load_tools

work=$(mktemp -d)
server_pid=
nginx_pid=
cleanup() {
  for pid in $server_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $server_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- the server
mkdir -p "$work/data"
port=$(free_port)
"$server" --data-dir "$work/data" --port "$port" >"$work/server.out" 2>&1 &
server_pid=$!
await_server_ready "$port" "$work/server.out"
server_url="http://127.0.0.1:$port/health"
body=$(curl -sf "$server_url")
case $body in *\'* | *\\*) echo "unexpected /health body: $body" >&2; exit 1 ;; esac

# --- nginx: the same body and media type; HTTP/1.1 and h2c on two ports,
# since a cleartext http2 listener of this nginx speaks HTTP/2 only.
h1_port=$(free_port)
h2_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
$(nginx_temp_paths "$work/nginx")
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$h1_port;
    listen 127.0.0.1:$h2_port http2;
    location = /health {
      default_type application/json;
      return 200 '$body';
    }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$h1_port/health" >/dev/null 2>&1 && break
  sleep 0.1
done
[ "$(curl -sf "http://127.0.0.1:$h1_port/health")" = "$body" ] || { cat "$work/nginx/logs/error.log" >&2; exit 1; }
[ "$(curl -sf --http2-prior-knowledge "http://127.0.0.1:$h2_port/health")" = "$body" ] ||
  { echo "nginx does not answer h2c on $h2_port" >&2; exit 1; }
nginx_type=$(curl -sfI "http://127.0.0.1:$h1_port/health" | tr -d '\r' | sed -n 's/^[Cc]ontent-[Tt]ype: //p')
[ "$nginx_type" = "application/json" ] || { echo "nginx content-type: $nginx_type" >&2; exit 1; }

measure server-h1 h1 "$server_url" "$server_pid"
measure nginx-h1 h1 "http://127.0.0.1:$h1_port/health" $(nginx_pids)
measure server-h2 h2 "$server_url" "$server_pid"
measure nginx-h2 h2 "http://127.0.0.1:$h2_port/health" $(nginx_pids)

echo "GET /health, ${seconds}s per case, $connections connections, $threads client threads" \
  "(h2load: $streams streams per connection); server threads: $(ls /proc/$server_pid/task | wc -l)"
report h1 h2
