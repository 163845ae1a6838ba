#!/usr/bin/env bash
# Turns a folder into a game release on a release host's folder:
#
#   scripts/make-release.sh [--sign <secret key>] <game folder> <version> <release folder>
#   scripts/make-release.sh --sign <secret key> --resign <version> <release folder>
#
# writes <release folder>/<version>/windows.zip, a ZIP of the game folder's
# contents (the launcher keeps it as <version>-windows.zip), and then
# <release folder>/VERSION naming the version, which makes it the current
# release. The demo, the tests and the benchmarks all publish releases this
# way.
#
# --sign also writes, between the archive and VERSION, <version>/manifest.json
# (scripts/release-manifest.py: every file of the archive with its size,
# execute bit and SHA-256, and a serial larger than any earlier
# manifest's in the release folder) and its minisign signature
# manifest.json.minisig, with the trusted comment "larkspur-release
# <version>". minisign asks for the key's password, if it has one, on the
# terminal.
#
# --resign signs the release <version> already in the release folder again,
# its archive as it is, with a new serial, and makes it the current release:
# a deliberate roll back to it.
#
# Every file appears by rename, in this order: archive, signature, manifest,
# VERSION. So a host serving the folder never hands out half a file, and
# never a manifest without its signature. Nothing is renamed until the archive,
# the manifest and the signature are all written: a refused archive or a key
# that cannot sign publishes nothing.
set -euo pipefail
scripts=$(cd "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)

readonly TRUSTED_COMMENT_PREFIX=larkspur-release

usage() {
  echo "usage: $0 [--sign <secret key>] <game folder> <version> <release folder>" >&2
  echo "       $0 --sign <secret key> --resign <version> <release folder>" >&2
  exit 2
}
fail() {
  echo "make-release: $*" >&2
  exit 1
}

key='' resign=''
while (($# > 0)); do
  case $1 in
    --sign) (($# >= 2)) || usage; key=$2; shift 2 ;;
    --resign) resign=1; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
if [[ -n $resign ]]; then
  if (($# != 2)) || [[ -z $key ]]; then usage; fi
  game='' version=$1 releases=$2
else
  (($# == 3)) || usage
  game=$1 version=$2 releases=$3
fi

if [[ ! $version =~ ^[A-Za-z0-9._-]+$ || $version == . || $version == .. ]]; then
  echo "make-release: a version is one or more ASCII letters, digits, '-', '.' or '_': '$version'" >&2
  exit 2
fi
if [[ -n $game ]]; then
  [[ -d $game ]] || fail "no such folder: $game"
  if [[ ! -f $game/Brindlemoor.exe && ! -f $game/bin/Brindlemoor.exe ]]; then
    fail "$game has neither Brindlemoor.exe nor bin/Brindlemoor.exe"
  fi
  command -v zip >/dev/null || fail "needs zip (scripts/setup.sh installs it)"
fi
if [[ -n $key ]]; then
  [[ -f $key && -r $key ]] || fail "cannot read the secret key file: $key"
  command -v minisign >/dev/null || fail "needs minisign (scripts/setup.sh installs it)"
  [[ -x /usr/bin/python3 ]] || fail "needs python3 (scripts/setup.sh installs it)"
fi

if [[ -n $resign ]]; then
  [[ -f $releases/$version/windows.zip ]] || fail "no release $version in $releases"
  releases=$(cd "$releases" && pwd)
else
  releases=$(mkdir -p "$releases" && cd "$releases" && pwd)
  # An archive published again without its manifest would sit beside the
  # manifest of the one it replaces, which every launcher then refuses.
  if [[ -z $key && -f $releases/$version/manifest.json ]]; then
    fail "$version is published signed: publish it again with --sign"
  fi
fi
folder=$releases/$version
archive=$folder/windows.zip
partial='' manifest='' signature='' version_file='' new_folder=''
cleanup() {
  rm -f ${partial:+"$partial"} ${manifest:+"$manifest"} ${signature:+"$signature"} \
    ${version_file:+"$version_file"}
  [[ -z $new_folder ]] || rmdir "$new_folder" 2>/dev/null || true
}
trap cleanup EXIT

if [[ -z $resign ]]; then
  if [[ ! -d $folder ]]; then
    mkdir "$folder"
    new_folder=$folder
  fi
  partial=$(mktemp "$folder/.windows.zip.XXXXXX")
  rm -f "$partial"
  # -X: no extra fields (owner ids, extended times); Unix modes stay, so the
  # game keeps its execute bit. Symbolic links are followed: the launcher does
  # not create links.
  (cd "$game" && zip -q -r -X "$partial" .)
  chmod 644 "$partial"
fi

if [[ -n $key ]]; then
  manifest=$(mktemp "$folder/.manifest.json.XXXXXX")
  signature=$(mktemp "$folder/.manifest.json.minisig.XXXXXX")
  /usr/bin/python3 "$scripts/release-manifest.py" "${partial:-$archive}" "$version" "$releases" \
    >"$manifest" || fail "no manifest for $version: nothing published"
  minisign -S -s "$key" -m "$manifest" -x "$signature" \
    -t "$TRUSTED_COMMENT_PREFIX $version" >&2 ||
    fail "minisign could not sign the manifest with $key: nothing published"
  chmod 644 "$manifest" "$signature"
fi

new_folder=
if [[ -n $partial ]]; then
  mv -f "$partial" "$archive"
  partial=
fi
if [[ -n $key ]]; then
  mv -f "$signature" "$folder/manifest.json.minisig"
  signature=
  mv -f "$manifest" "$folder/manifest.json"
  manifest=
fi
version_file=$(mktemp "$releases/.VERSION.XXXXXX")
printf '%s\n' "$version" >"$version_file"
chmod 644 "$version_file"
mv -f "$version_file" "$releases/VERSION"
version_file=
if [[ -n $resign ]]; then
  echo "signed $version again: $folder/manifest.json"
elif [[ -n $key ]]; then
  echo "published $version, signed: $archive"
else
  echo "published $version: $archive"
fi
