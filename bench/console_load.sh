#!/usr/bin/env bash
# The web console's cost: the embedded tree's raw and brotli-compressed size,
# and the cold load of /overview in Debian's chromium until server data shows
# (median of COUNT loads, loopback), from the built server against nginx
# serving the same files and passing /api/ to that server, so only the
# serving of the console's files differs. nginx-light is installed with
# apt-get when missing; it is a measuring tool only.
#
#   bench/console_load.sh [build-dir] [count]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
count=${2:-10}
server="$build/ai-server/tavrin-ai-server"
tree="$build/ai-server/web-console"
[ -x "$server" ] && [ -f "$tree/index.html" ] || { echo "no server or console tree under $build: build first" >&2; exit 1; }
source "$root/bench/load_common.sh"
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nginx-light
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
work=$(mktemp -d)
server_pid=
nginx_pid=
cleanup() {
  for pid in $server_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $server_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# --- the tree: raw, as the build embeds it, and what brotli at best quality would make of it
node -e '
  const fs = require("fs"), path = require("path"), zlib = require("zlib");
  let raw = 0, packed = 0, files = 0;
  const walk = (dir) => { for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p);
    else { const b = fs.readFileSync(p); raw += b.length; files++;
      packed += zlib.brotliCompressSync(b, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11, [zlib.constants.BROTLI_PARAM_SIZE_HINT]: b.length } }).length; } } };
  walk(process.argv[1]);
  console.log(`tree: ${files} files, ${raw} bytes raw, ${packed} bytes brotli (${(packed / raw * 100).toFixed(1)} %)`);
' "$tree"

# --- the server, on a fresh data folder without a password
mkdir -p "$work/data"
port=$(free_port)
"$server" --data-dir "$work/data" --port "$port" >"$work/server.out" 2>&1 &
server_pid=$!
await_server_ready "$port" "$work/server.out"

# --- nginx: the same files, every page path answered with index.html, /api/ to the server.
# A copy its workers (not root) may read.
cp -r "$tree" "$work/tree"
chmod -R a+rX "$work"
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
$(nginx_temp_paths "$work/nginx")
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/tree;
    location /assets/ { try_files \$uri =404; }
    location /api/ {
      proxy_pass http://127.0.0.1:$port;
      proxy_set_header Host 127.0.0.1:$port;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
    location / { try_files /index.html =404; }
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port/overview" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -sf -o "$work/nginx.html" "http://127.0.0.1:$nginx_port/overview" || { cat "$work/nginx/logs/error.log" >&2; exit 1; }
curl -sf -o "$work/server.html" "http://127.0.0.1:$port/overview"
cmp "$work/nginx.html" "$work/server.html" || { echo "nginx and the server answer /overview differently" >&2; exit 1; }
curl -sf "http://127.0.0.1:$nginx_port/api/v1/status" >/dev/null || { cat "$work/nginx/logs/error.log" >&2; exit 1; }

server_origin="http://127.0.0.1:$port"
nginx_origin="http://127.0.0.1:$nginx_port"
result=$(node "$root/bench/console_load.mjs" "$count" "$server_origin" "$nginx_origin")
node -e '
  const r = JSON.parse(process.argv[1]), s = r[process.argv[2]], n = r[process.argv[3]];
  console.log(`cold load of /overview until data shows, median of ${process.argv[4]} (min–max):`);
  console.log(`  server ${s.median_ms} ms (${s.min_ms}–${s.max_ms})`);
  console.log(`  nginx  ${n.median_ms} ms (${n.min_ms}–${n.max_ms})`);
  console.log(`  ratio server / nginx: ${(s.median_ms / n.median_ms).toFixed(2)}`);
' "$result" "$server_origin" "$nginx_origin" "$count"
