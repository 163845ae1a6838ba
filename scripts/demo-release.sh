#!/usr/bin/env bash
# Publishes a release of the demo game on the demo release host:
#
#   scripts/demo-release.sh 1.1.0
#
# makes a game folder with the demo game as Brindlemoor.exe, a version.txt
# and the game's data: about 300 MB of generated files (made once and kept
# under the build folder, so that a release takes as long to download as a
# real one), and turns it into a release with scripts/make-release.sh, signed
# with the demo's release key (scripts/demo-key.sh); the launcher's next Play
# installs it. Needs the demo build (scripts/run.sh makes it).
#
#   scripts/demo-release.sh --sign-current
#
# signs the host's current release again unless it is signed with the demo's
# key: a host published before the demo signed its releases, or after the
# key was made anew, serves its release as the demo build accepts it.
#
# The tests run it on a host of their own:
#   LARKSPUR_DEMO_BUILD        the build with the demo game (default build/demo)
#   LARKSPUR_DEMO_HOST         the host's folder (default <build>/host)
#   LARKSPUR_DEMO_RELEASE_MB   the size of the game's data (default 300)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
(($# == 1)) || { echo "usage: $0 <version> | --sign-current" >&2; exit 2; }
build=${LARKSPUR_DEMO_BUILD:-$top/build/demo}
host=${LARKSPUR_DEMO_HOST:-$build/host}
megabytes=${LARKSPUR_DEMO_RELEASE_MB:-300}
game=$build/demo/brindlemoor-demo
key=$build/release-key/release.key

if [[ $1 == --sign-current ]]; then
  [[ -f $host/www/VERSION ]] || { echo "demo-release: no release on $host/www yet" >&2; exit 1; }
  "$top/scripts/demo-key.sh" >/dev/null
  current=$(cat "$host/www/VERSION")
  if ! minisign -V -q -p "$build/release-key/release.pub" \
    -m "$host/www/$current/manifest.json" 2>/dev/null; then
    "$top/scripts/make-release.sh" --sign "$key" --resign "$current" "$host/www"
  fi
  exit 0
fi
version=$1
if [[ ! -x $game ]]; then
  echo "demo-release: no demo build yet; scripts/run.sh makes it" >&2
  exit 1
fi
"$top/scripts/demo-key.sh" >/dev/null

# The data: files of 256 KiB of random bytes (which no archive shrinks), made
# once for each size and linked into every release.
data=$build/demo-data/$megabytes
if [[ ! -f $data/complete ]]; then
  echo "demo-release: making $megabytes MB of game data (once)..." >&2
  rm -rf "$data"
  mkdir -p "$data/assets"
  head -c "$((megabytes * 1024 * 1024))" /dev/urandom |
    split -b 256K -a 4 -d - "$data/assets/pack-"
  touch "$data/complete"
fi

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cp "$game" "$folder/Brindlemoor.exe"
printf '%s\n' "$version" >"$folder/version.txt"
printf 'Brindlemoor demo release %s, published %s.\n' "$version" "$(date -u +%FT%TZ)" \
  >"$folder/README.txt"
mkdir -p "$folder/data"
cp -al "$data/assets" "$folder/data/assets" 2>/dev/null || cp -a "$data/assets" "$folder/data/assets"
# Random bytes do not deflate: the fastest level spares the attempt's time.
ZIPOPT=-1 "$top/scripts/make-release.sh" --sign "$key" "$folder" "$version" "$host/www"
