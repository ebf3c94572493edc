#!/usr/bin/env bash
# The real engine of the tests: llama.cpp's llama-server at one pinned release,
# built for the CPU alone from its source, checked out by the release's name
# and refused unless it is the release's commit. It is kept for every checkout
# on the machine in ${XDG_CACHE_HOME:-~/.cache}/tavrin-real-engine and built
# once. Its folder holds make-engine.sh FOLDER, which writes FOLDER/llama-server:
# the engine, started as the server starts one.
#
#   real-engine.sh          prints the engine's folder, fetched and built first
#                           where the cache lacks it
#   real-engine.sh --where  prints it only when it is there; else says, in one
#                           sentence on standard error, how to provide one (exit 1)
#
# TAVRIN_REAL_ENGINE_DIR names a folder of the machine's own instead, one with
# such a make-engine.sh (a machine without the network names one here);
# nothing is fetched then. TAVRIN_LLAMA_CPP_SOURCE is the source's git address
# (a mirror's); TAVRIN_LLAMA_CPP_COMMIT the commit the release must be there.
set -euo pipefail

release=b4747
pinned=c392e5094deaf2d1a7c18683214f007fad3fe42b
source=${TAVRIN_LLAMA_CPP_SOURCE:-https://github.com/ggml-org/llama.cpp}
commit=${TAVRIN_LLAMA_CPP_COMMIT:-$pinned}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/tavrin-real-engine
folder=$cache/llama.cpp-$release-$commit

how="run scripts/real-engine.sh where $source can be reached, to build llama.cpp's llama-server $release into $cache, or set TAVRIN_REAL_ENGINE_DIR to a folder whose make-engine.sh writes one"

if [ -n "${TAVRIN_REAL_ENGINE_DIR:-}" ]; then
  if [ -f "$TAVRIN_REAL_ENGINE_DIR/make-engine.sh" ]; then
    (cd "$TAVRIN_REAL_ENGINE_DIR" && pwd)
    exit 0
  fi
  echo "No real engine: TAVRIN_REAL_ENGINE_DIR names $TAVRIN_REAL_ENGINE_DIR, which holds no make-engine.sh; $how." >&2
  exit 1
fi

if [ -f "$folder/make-engine.sh" ]; then
  echo "$folder"
  exit 0
fi
if [ "${1:-}" = --where ]; then
  echo "No real engine: $how." >&2
  exit 1
fi

# One build at a time on the machine; a second checkout waits and takes the first one's.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$folder/make-engine.sh" ]; then
  echo "$folder"
  exit 0
fi
work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/log

refuse() {
  echo "No real engine: $1; $how." >&2
  [ -s "$log" ] && tail -n 20 "$log" >&2
  exit 1
}

echo "real-engine.sh: fetching llama.cpp $release from $source" >&2
git -c advice.detachedHead=false -c transfer.fsckObjects=true clone --quiet --depth 1 --branch "$release" \
  "$source" "$work/source" >"$log" 2>&1 || refuse "$release could not be fetched from $source"
# The commit's id covers every file of its tree, and git checked each object
# against its id as it received it.
got=$(git -C "$work/source" rev-parse HEAD)
[ "$got" = "$commit" ] || refuse "$source gives $release as commit $got, not $commit"

echo "real-engine.sh: building its llama-server for the CPU (once for this machine; minutes)" >&2
cmake -S "$work/source" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DGGML_NATIVE=OFF -DBUILD_SHARED_LIBS=OFF \
  -DLLAMA_CURL=OFF >>"$log" 2>&1 || refuse "llama.cpp $release did not configure"
cmake --build "$work/build" --target llama-server -j "$(nproc)" >>"$log" 2>&1 ||
  refuse "llama.cpp $release did not build"

mkdir "$work/engine"
cp "$work/build/bin/llama-server" "$work/engine/llama-server-$release"
[ -f "$work/source/LICENSE" ] && cp "$work/source/LICENSE" "$work/engine/LICENSE-llama.cpp"
# This release takes --log-colors as a bare switch and refuses the server's
# `--log-colors off`: the engine leaves that pair out.
cat >"$work/engine/llama-server" <<ENGINE
#!/bin/sh
# llama.cpp's llama-server $release, started with the server's command line less \`--log-colors off\`.
dropping=
for argument in "\$@"; do
  shift
  if [ -n "\$dropping" ]; then dropping=; [ "\$argument" = off ] && continue; fi
  if [ "\$argument" = --log-colors ]; then dropping=1; continue; fi
  set -- "\$@" "\$argument"
done
exec "$folder/llama-server-$release" "\$@"
ENGINE
cat >"$work/engine/make-engine.sh" <<'MAKE'
#!/bin/sh
# Writes FOLDER/llama-server: the engine beside this script, as the server starts it.
set -eu
[ $# -eq 1 ] || { echo "usage: make-engine.sh FOLDER" >&2; exit 2; }
mkdir -p "$1"
cp "$(dirname "$0")/llama-server" "$1/llama-server"
chmod 755 "$1/llama-server"
MAKE
chmod 755 "$work/engine/llama-server" "$work/engine/make-engine.sh" "$work/engine/llama-server-$release"
mv "$work/engine" "$folder"
echo "$folder"
