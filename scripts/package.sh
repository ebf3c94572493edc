#!/usr/bin/env bash
# Builds the Debian package of Tavrin AI Server:
#   scripts/package.sh VERSION [--out DIR] [--server FILE] [--updater FILE] [--chat FILE]
# Without program files it builds the three programs in Release (build/) and
# refuses a VERSION the built server does not report. The package is
# DIR/tavrin-ai-server_VERSION_<arch>.deb (DIR: dist/ in the checkout); its
# path is printed last. The same programs make the same package, byte for
# byte: every date in it is SOURCE_DATE_EPOCH (when unset, the time of the
# checkout's last commit), entries are sorted, owners and modes fixed.
set -euo pipefail
umask 022

root=$(cd "$(dirname "$0")/.." && pwd)
package=tavrin-ai-server
folder=/opt/tavrin-ai-server

usage() { echo "usage: $0 VERSION [--out DIR] [--server FILE] [--updater FILE] [--chat FILE]" >&2; exit 2; }
(($# >= 1)) || usage
version=$1
shift
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+([.+~-][0-9A-Za-z.+~-]*)?$ ]] || { echo "not a version: $version" >&2; exit 2; }
out=$root/dist
server='' updater='' chat=''
while (($#)); do
  (($# >= 2)) || usage
  case $1 in
    --out) out=$2 ;;
    --server) server=$2 ;;
    --updater) updater=$2 ;;
    --chat) chat=$2 ;;
    *) usage ;;
  esac
  shift 2
done

if [[ -z $server && -z $updater && -z $chat ]]; then
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  ninja -C "$root/build" -j3 tavrin-ai-server tavrin-ai-updater tavrin-ai-chat
  server=$root/build/ai-server/tavrin-ai-server
  updater=$root/build/ai-updater/tavrin-ai-updater
  chat=$root/build/ai-chat/tavrin-ai-chat
  built=$("$server" --version)
  [[ $built == "$version" ]] || { echo "the built server is $built, not $version" >&2; exit 1; }
fi
for f in "$server" "$updater" "$chat"; do
  [[ -f $f ]] || { echo "missing program: ${f:-(none given)}" >&2; exit 2; }
done

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || stat -c %Y "$server")
fi
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
install -d -m 0755 "$tree/DEBIAN" "$tree$folder" "$tree/usr/share/doc/$package" "$tree/usr/share/applications" \
  "$tree/usr/share/icons/hicolor/128x128/apps" "$tree/usr/share/lintian/overrides" "$tree/lib/systemd/system" \
  "$tree/usr/lib/tmpfiles.d"

# The programs, stripped as Debian ships them, and the bundle that names them.
components=()
for pair in "tavrin-ai-server:$server" "tavrin-ai-updater:$updater" "tavrin-ai-chat:$chat"; do
  name=${pair%%:*}
  file=${pair#*:}
  install -m 0755 "$file" "$tree$folder/$name"
  if [[ $(head -c 4 "$file" | od -An -c | tr -d ' ') == '177ELF' ]]; then
    strip --strip-unneeded --remove-section=.comment --remove-section=.note "$tree$folder/$name"
  fi
  digest=$(sha256sum "$tree$folder/$name" | cut -d' ' -f1)
  components+=("{\"name\":\"$name\",\"version\":\"$version\",\"filename\":\"$name\",\"sha256\":\"$digest\"}")
done
printf '{"schema_version":1,"version":"%s","history_schema":1,"components":[%s,%s,%s]}' \
  "$version" "${components[0]}" "${components[1]}" "${components[2]}" >"$tree$folder/bundle.json"
chmod 0644 "$tree$folder/bundle.json"
# Beside the server it runs: the way to a first model where the build has no catalog service.
install -m 0755 "$root/scripts/add-model.sh" "$tree$folder/add-model.sh"

# The units, which dpkg owns: the text the programs' own service commands
# write, for the programs in the installation folder.
"$server" --write-service-units "$folder" "$tree/lib/systemd/system"
chmod 0644 "$tree/lib/systemd/system/"*.service

# The chat program's lock files, in /run: made at every boot, and by postinst.
cat >"$tree/usr/lib/tmpfiles.d/$package.conf" <<EOF
d /run/$package 0755 root root -
f /run/$package/chat-entry.lock 0644 root root -
f /run/$package/chat-running.lock 0644 root root -
f /run/$package/chat-refused.lock 0644 root root -
EOF

# The chat program's menu entry and icon.
cat >"$tree/usr/share/applications/tavrin-ai-chat.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Tavrin AI Chat
Comment=Chat with the language models of Tavrin AI Server
Exec=$folder/tavrin-ai-chat
Icon=tavrin-ai-chat
Terminal=false
Categories=Network;Chat;
Keywords=AI;LLM;chat;language model;
StartupWMClass=com.tavrin.AIChat
EOF
install -m 0644 "$root/ai-chat/front-end/public/icon.png" "$tree/usr/share/icons/hicolor/128x128/apps/tavrin-ai-chat.png"

# Licences: the product's, and those of the npm packages its front ends embed.
cat >"$tree/usr/share/doc/$package/copyright" <<EOF
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Tavrin AI Server
Comment: The programs embed the web console and the chat window's front end,
 built from npm packages whose licence texts are in third-party-licences.gz
 beside this file. The shared libraries they link are the packages named in
 Depends, each with its own copyright file.

Files: *
Copyright: 2026 Tavrin
License: proprietary
 All rights reserved.
EOF
# The same selection of embedded npm packages as the About screens' lists.
(cd "$root/ai-server/web-console" && node_modules/.bin/vite-node build-tools/package-licences.ts \
  "$root/ai-server/web-console" "$root/ai-chat/front-end") >"$work/third-party-licences"
gzip -9n -c "$work/third-party-licences" >"$tree/usr/share/doc/$package/third-party-licences.gz"
{
  echo "$package ($version) stable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- Tavrin <packages@tavrin.invalid>  $(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$tree/usr/share/doc/$package/changelog.gz"
# An add-on product keeps its programs in /opt by design. The updater is a
# front end of dpkg: it takes dpkg's front-end lock in /var/lib/dpkg, as apt
# does, and reads the database through dpkg-query alone.
printf '%s\n' "$package: dir-or-file-in-opt *" "$package: uses-dpkg-database-directly *" \
  >"$tree/usr/share/lintian/overrides/$package"
find "$tree/usr" -type f -exec chmod 0644 {} +

install -m 0755 "$root/scripts/debian/preinst" "$root/scripts/debian/postinst" "$root/scripts/debian/prerm" \
  "$root/scripts/debian/postrm" "$tree/DEBIAN/"

# Dependencies from the shared libraries the programs link, libcurl, which
# they open at their first outbound request (7.85.0 brought
# CURLOPT_PROTOCOLS_STR), libsystemd, which they open under systemd, and
# nftables, whose nft runs the firewall commands.
elves=()
for name in tavrin-ai-server tavrin-ai-updater tavrin-ai-chat; do
  [[ $(head -c 4 "$tree$folder/$name" | od -An -c | tr -d ' ') == '177ELF' ]] && elves+=("$tree$folder/$name")
done
mkdir -p "$work/debian"
: >"$work/debian/control"
depends=''
if ((${#elves[@]})); then
  # dpkg-shlibdeps' word is shown. A failure fails the build, and so does a
  # linked library it cannot find: the package would not depend on it.
  if ! shlibs=$(cd "$work" && dpkg-shlibdeps -O "${elves[@]}" 2>"$work/shlibdeps.log"); then
    cat "$work/shlibdeps.log" >&2
    exit 1
  fi
  cat "$work/shlibdeps.log" >&2
  if grep -q 'cannot find library' "$work/shlibdeps.log"; then
    echo "a linked library is in no package: the dependencies would be incomplete" >&2
    exit 1
  fi
  depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$shlibs")
fi
# As dpkg-gencontrol counts it: files and links by their size in KiB,
# rounded up, and 1 KiB for any other entry; the same on every file system.
installed=$(cd "$tree" && find . -path ./DEBIAN -prune -o ! -path . -printf '%y %s\n' |
  awk '{ n += ($1 == "f" || $1 == "l") ? int(($2 + 1023) / 1024) : 1 } END { print n }')
{
  echo "Package: $package"
  echo "Version: $version"
  echo "Architecture: $arch"
  echo "Maintainer: Tavrin <packages@tavrin.invalid>"
  echo "Installed-Size: $installed"
  echo "Depends: ${depends:+$depends, }ca-certificates, libcurl4 (>= 7.85.0), libsystemd0, nftables, systemd"
  echo "Section: net"
  echo "Priority: optional"
  echo "Description: local language model server, updater and desktop chat"
  echo " Tavrin AI Server runs large language models locally and serves them to"
  echo " programs and people on this machine or the local network, with an"
  echo " updater that installs signed releases and a desktop chat program."
} >"$tree/DEBIAN/control"

(cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$tree/DEBIAN/md5sums"
chmod 0644 "$tree/DEBIAN/md5sums"

# Every entry dated by SOURCE_DATE_EPOCH, which dpkg-deb also gives the
# archive's members; dpkg-deb sorts the entries and names root their owner.
# One compressor thread: xz's output depends on how many it splits the work among.
find "$tree" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$out"
deb=$out/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$tree" "$deb" >/dev/null
echo "$deb"
