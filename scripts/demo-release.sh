#!/usr/bin/env bash
# Publishes a release of the demo game on the demo release host:
#
#   scripts/demo-release.sh 1.1.0
#
# makes a game folder with the demo game as Brindlemoor.exe and a
# version.txt, and turns it into a release with scripts/make-release.sh; the
# launcher's next Play installs it. Needs the demo build (scripts/run.sh
# makes it).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
(($# == 1)) || { echo "usage: $0 <version>" >&2; exit 2; }
version=$1
game=$top/build/demo/demo/brindlemoor-demo
if [[ ! -x $game ]]; then
  echo "demo-release: no demo build yet; scripts/run.sh makes it" >&2
  exit 1
fi

folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cp "$game" "$folder/Brindlemoor.exe"
printf '%s\n' "$version" >"$folder/version.txt"
printf 'Brindlemoor demo release %s, published %s.\n' "$version" "$(date -u +%FT%TZ)" \
  >"$folder/README.txt"
"$top/scripts/make-release.sh" "$folder" "$version" "$top/build/demo/host/www"
