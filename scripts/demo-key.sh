#!/usr/bin/env bash
# The key the demo signs its game releases with, made once (minisign -G -W:
# no password) and kept in <build>/release-key/:
#
#   scripts/demo-key.sh          prints the base64 of the public-key file,
#                                the demo build's LARKSPUR_RELEASE_PUBKEY
#
# The secret key is <build>/release-key/release.key. A real release key is
# made with a password and kept offline (README, "Publishing a game
# release"); this one signs only the demo host's releases.
#
# The tests run it on a build of their own:
#   LARKSPUR_DEMO_BUILD   the build folder (default build/demo)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${LARKSPUR_DEMO_BUILD:-$top/build/demo}
keys=$build/release-key

if [[ ! -f $keys/release.key || ! -f $keys/release.pub ]]; then
  command -v minisign >/dev/null || { echo "demo-key: needs minisign (scripts/setup.sh installs it)" >&2; exit 1; }
  mkdir -p "$build"
  # Made aside and renamed whole, so that two runs at once keep one pair.
  made=$(mktemp -d "$build/.release-key.XXXXXX")
  trap 'rm -rf "$made"' EXIT
  minisign -G -W -p "$made/release.pub" -s "$made/release.key" >/dev/null
  # A pair left half made by an interrupted run goes; one that another run
  # finished meanwhile stays, and this one is dropped.
  [[ -f $keys/release.key && -f $keys/release.pub ]] || rm -rf "$keys"
  mv -T "$made" "$keys" 2>/dev/null || true
fi
base64 -w0 "$keys/release.pub"
echo
