#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the project.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config curl ca-certificates openssl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libnghttp2-dev libargon2-dev libcurl4-openssl-dev libre2-dev
  libmagic-dev libsqlite3-dev libsystemd-dev libfmt-dev libzip-dev libidn2-dev
  libbrotli-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev librapidcheck-dev
  ccache lld clang-16 libclang-rt-16-dev llvm-16 iproute2 nftables
  minisign
  pebble
  chromium fonts-dejavu-core fontconfig nginx-light
  libsecret-1-dev dbus-daemon gnome-keyring libsecret-tools
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb openbox xdotool imagemagick
  dpkg-dev lintian mmdebstrap
  bindfs fuse3
)
# A machine's own Node (one that bundles npm) stays: Debian's npm package
# would replace it by Debian's older nodejs.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front ends' packages and the OpenAI client of npm, at the versions
# their lock files pin: the one step of the build that needs the registry.
# Installed again only when the lock file is newer than what was installed
# from it, so that a second run beside a first leaves node_modules alone.
root=$(cd "$(dirname "$0")/.." && pwd)
for front_end in ai-server/web-console ai-chat/front-end ai-server/front_door/openapi test-support/openai-client; do
  folder="$root/$front_end"
  if [ ! -f "$folder/node_modules/.package-lock.json" ] || [ "$folder/package-lock.json" -nt "$folder/node_modules/.package-lock.json" ]; then
    npm ci --prefix "$folder" --no-audit --no-fund
  fi
done
