#!/usr/bin/env bash
# Turns a folder into a game release on a release host's folder:
#
#   scripts/make-release.sh <game folder> <version> <release folder>
#
# writes <release folder>/<version>/windows.zip, a ZIP of the game folder's
# contents (the launcher keeps it as <version>-windows.zip), and then
# <release folder>/VERSION naming the version, which makes it the current
# release. Both files appear by rename, so a host serving the folder never
# hands out half of either. The demo, the tests and the benchmarks all
# publish releases this way.
set -euo pipefail

usage() { echo "usage: $0 <game folder> <version> <release folder>" >&2; exit 2; }
(($# == 3)) || usage
game=$1 version=$2 releases=$3

if [[ ! $version =~ ^[A-Za-z0-9._-]+$ || $version == . || $version == .. ]]; then
  echo "make-release: a version is one or more ASCII letters, digits, '-', '.' or '_': '$version'" >&2
  exit 2
fi
if [[ ! -d $game ]]; then
  echo "make-release: no such folder: $game" >&2
  exit 1
fi
if [[ ! -f $game/Brindlemoor.exe && ! -f $game/bin/Brindlemoor.exe ]]; then
  echo "make-release: $game has neither Brindlemoor.exe nor bin/Brindlemoor.exe" >&2
  exit 1
fi
command -v zip >/dev/null || { echo "make-release: needs zip (scripts/setup.sh installs it)" >&2; exit 1; }

releases=$(mkdir -p "$releases" && cd "$releases" && pwd)
mkdir -p "$releases/$version"
archive=$releases/$version/windows.zip
partial=$(mktemp "$releases/$version/.windows.zip.XXXXXX")
version_file=
trap 'rm -f "$partial" ${version_file:+"$version_file"}' EXIT
rm -f "$partial"
# -X: no extra fields (owner ids, extended times); Unix modes stay, so the
# game keeps its execute bit. Symbolic links are followed: the launcher does
# not create links.
(cd "$game" && zip -q -r -X "$partial" .)
mv -f "$partial" "$archive"

version_file=$(mktemp "$releases/.VERSION.XXXXXX")
printf '%s\n' "$version" >"$version_file"
chmod 644 "$version_file" "$archive"
mv -f "$version_file" "$releases/VERSION"
echo "published $version: $archive"
