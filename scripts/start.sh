#!/usr/bin/env bash
# Sets everything up, builds in Release and starts the server on a data directory inside the checkout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_TESTS=OFF -DTAVRIN_BENCH=OFF
data="$root/data"
echo "Data directory: ${data}"
# Each readiness line names the port the server now listens on.
"$root/build/ai-server/tavrin-ai-server" --data-dir "$data" "$@" | while IFS= read -r line; do
  echo "$line"
  case "$line" in
    "SERVER_READY port="*)
      port=${line#SERVER_READY port=}
      port=${port%% *}
      echo "Console and API: http://127.0.0.1:${port}/  (health: http://127.0.0.1:${port}/health)"
      ;;
  esac
done
