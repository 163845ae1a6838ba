#!/usr/bin/env bash
# Signs launcher builds and publishes them as the launcher update on an update
# host's folder:
#
#   scripts/publish-launcher.sh --version <version> --base-url <url>
#       --secret-key <minisign secret key> [--public-key <minisign public key>]
#       [--notes <text>] [--windows <installer>] [--linux <executable>]
#       <host folder>
#
#   --version     the launcher version published, a semantic version
#                 (project(VERSION) of the build): 0.2.0, 1.0.0-rc.1
#   --base-url    where <host folder>/launcher is served, https
#                 (https://download.example.com/launcher); plain http only on
#                 127.0.0.1 or localhost, for tests and the demo
#   --secret-key  the minisign secret key; minisign asks for its password on
#                 the terminal, once for all packages
#   --public-key  the key built into the launcher (its minisign.pub): every
#                 signature is checked with it before anything is published
#   --notes       release notes the manifest carries (UTF-8)
#   --windows     the installer, build/windows/larkspur-launcher-setup-<version>.exe
#   --linux       the launcher executable, build/release/src/main/larkspur-launcher;
#                 it must answer --self-check with <version>
#
# At least one package. Each is copied into <host folder>/launcher/<version>/
# (the installer under its own name, the Linux executable as
# larkspur-launcher-<version>) with its signature beside it (<name>.minisig),
# signed with the trusted comment "larkspur-launcher <version>" that the
# launcher requires. Then <host folder>/launcher/latest.json names the version
# and, under "platforms", each package's address and signature (the base64 of
# its .minisig). Every file appears by rename, the manifest last, so a host
# serving the folder never hands out half a file or a manifest naming packages
# that are not there yet; upload the folder in the same order.
#
# Exit status: 0 published, 2 refused (nothing written), 1 failed (signing,
# copying: the manifest in place is untouched).
set -euo pipefail
# Byte-wise text handling: the notes are checked as UTF-8 once, then escaped
# for JSON byte by byte (ASCII bytes never occur inside a UTF-8 sequence).
export LC_ALL=C

readonly PACKAGE_NAME=larkspur-launcher
readonly SELF_CHECK_SECONDS=10

# The header above, up to the first line of code.
help_text() {
  sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'
}
usage() {
  help_text >&2
  exit 2
}
refuse() {
  echo "publish-launcher: $*" >&2
  exit 2
}
fail() {
  echo "publish-launcher: $*" >&2
  exit 1
}

version='' base_url='' secret_key='' public_key='' notes='' windows='' linux='' host=''
have_notes=false
while (($#)); do
  case $1 in
    --version | --base-url | --secret-key | --public-key | --notes | --windows | --linux)
      (($# >= 2)) || refuse "$1 needs a value"
      case $1 in
        --version) version=$2 ;;
        --base-url) base_url=$2 ;;
        --secret-key) secret_key=$2 ;;
        --public-key) public_key=$2 ;;
        --notes) notes=$2 have_notes=true ;;
        --windows) windows=$2 ;;
        --linux) linux=$2 ;;
      esac
      shift 2
      ;;
    -h | --help)
      help_text
      exit 0
      ;;
    -*) refuse "unknown option $1 (see --help)" ;;
    *)
      [[ -z $host ]] || refuse "one host folder only: '$host' and '$1'"
      host=$1
      shift
      ;;
  esac
done
[[ -n $host ]] || usage
[[ -n $version ]] || refuse "--version is missing"
[[ -n $base_url ]] || refuse "--base-url is missing"
[[ -n $secret_key ]] || refuse "--secret-key is missing"

# semver.org 2.0.0: no leading zeros, no empty identifiers, no "v".
number='(0|[1-9][0-9]*)'
pre_id='(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)'
build_id='[0-9A-Za-z-]+'
semver="^$number\\.$number\\.$number(-$pre_id(\\.$pre_id)*)?(\\+$build_id(\\.$build_id)*)?\$"
if [[ ! $version =~ $semver ]]; then
  refuse "'$version' is not a semantic version (MAJOR.MINOR.PATCH, e.g. 0.2.0 or 1.0.0-rc.1)"
fi

# The launcher takes its update over https only; a build for 127.0.0.1
# (LARKSPUR_LOCAL_HOST_PORT) also over plain http.
while [[ $base_url == */ ]]; do base_url=${base_url%/}; done
path_chars="[A-Za-z0-9._~!\$&'()*+,;=:@%/-]*"
if [[ ! $base_url =~ ^https://[A-Za-z0-9.-]+(:[0-9]+)?(/$path_chars)?$ &&
      ! $base_url =~ ^http://(127\.0\.0\.1|localhost)(:[0-9]+)?(/$path_chars)?$ ]]; then
  refuse "the base URL must be https://<host>[/<path>] (plain http only for 127.0.0.1 or localhost), without query or fragment: '$base_url'"
fi

if [[ -z $windows && -z $linux ]]; then
  refuse "nothing to publish: give --windows <installer>, --linux <executable> or both"
fi
for file in "$secret_key" ${public_key:+"$public_key"} ${windows:+"$windows"} ${linux:+"$linux"}; do
  [[ -f $file ]] || refuse "no such file: $file"
done

if [[ -n $windows ]]; then
  installer_name=$PACKAGE_NAME-setup-$version.exe
  if [[ $(basename -- "$windows") != "$installer_name" ]]; then
    refuse "the installer of version $version is $installer_name, not $(basename -- "$windows") (a build of another version?)"
  fi
  [[ $(head -c 2 -- "$windows") == MZ ]] || refuse "$windows is not a Windows program"
fi

# A Linux package that does not answer its self-check with this version is
# refused by every launcher that downloads it.
if [[ -n $linux ]]; then
  program=$linux
  [[ $program == */* ]] || program=./$program
  answer=$(timeout --kill-after=2 "$SELF_CHECK_SECONDS" "$program" --self-check </dev/null 2>/dev/null) &&
    status=0 || status=$?
  if ((status != 0)); then
    refuse "$linux --self-check failed (status $status): not a launcher that runs here"
  fi
  if [[ $answer != "$version" ]]; then
    refuse "$linux says it is version '$answer', not $version"
  fi
fi

if $have_notes && ! iconv -f UTF-8 -t UTF-8 <<<"$notes" >/dev/null 2>&1; then
  refuse "the notes are not UTF-8 text"
fi

command -v minisign >/dev/null || fail "needs minisign (apt-get install minisign)"

launcher_folder=$host/launcher
folder=$launcher_folder/$version
declare -A names=()
[[ -z $windows ]] || names[windows-x86_64]=$installer_name
[[ -z $linux ]] || names[linux-x86_64]=$PACKAGE_NAME-$version
# A published package stays what its signatures and the launchers that
# downloaded it saw: a new build is a new version.
for platform in "${!names[@]}"; do
  source=$windows
  [[ $platform == linux-x86_64 ]] && source=$linux
  if [[ -e $folder/${names[$platform]} ]] && ! cmp -s -- "$source" "$folder/${names[$platform]}"; then
    refuse "$folder/${names[$platform]} is already published with other content: a new build needs a new version"
  fi
done

mkdir -p "$folder"
# The packages are signed under their published names in a staging folder
# beside their place, so that the renames into it are atomic.
staging=$(mktemp -d "$folder/.publishing.XXXXXX")
manifest_partial=''
# shellcheck disable=SC2317 # run by the trap
cleanup() {
  rm -rf "$staging" ${manifest_partial:+"$manifest_partial"}
  rmdir "$folder" 2>/dev/null || true # when nothing was published
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

staged=()
for platform in "${!names[@]}"; do
  source=$windows
  [[ $platform == linux-x86_64 ]] && source=$linux
  cp -- "$source" "$staging/${names[$platform]}" || fail "cannot copy $source"
  staged+=("$staging/${names[$platform]}")
done

# One minisign for all packages: one password prompt. Its standard input is
# the terminal the password is read from; its prompts go to standard error.
if ! minisign -S -s "$secret_key" -t "$PACKAGE_NAME $version" -m "${staged[@]}" >&2; then
  fail "minisign could not sign with $secret_key (wrong password?)"
fi
if [[ -n $public_key ]]; then
  for package in "${staged[@]}"; do
    minisign -V -q -p "$public_key" -m "$package" >/dev/null 2>&1 ||
      fail "the signature does not verify with $public_key: is $secret_key its secret key?"
  done
fi

chmod 644 "${staged[@]}" "${staged[@]/%/.minisig}"
# On disk before anything names them.
sync -- "${staged[@]}" "${staged[@]/%/.minisig}"
for package in "${staged[@]}"; do
  mv -f -- "$package.minisig" "$folder/"
  mv -f -- "$package" "$folder/"
done

# A JSON string: quotes, backslashes and control characters escaped.
json_string() {
  local text=$1 code character
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//$'\n'/\\n}
  text=${text//$'\r'/\\r}
  text=${text//$'\t'/\\t}
  for ((code = 1; code < 32; code++)); do
    printf -v character '%b' "\\x$(printf %02x "$code")"
    if [[ $text == *"$character"* ]]; then
      text=${text//"$character"/$(printf '\\u%04x' "$code")}
    fi
  done
  printf '"%s"' "$text"
}

entries=()
for platform in windows-x86_64 linux-x86_64; do
  [[ -n ${names[$platform]:-} ]] || continue
  name=${names[$platform]}
  signature=$(base64 -w0 -- "$folder/$name.minisig")
  entries+=("    $(json_string "$platform"): {\"url\": $(json_string "$base_url/$version/$name"),
      \"signature\": $(json_string "$signature")}")
done

manifest_partial=$(mktemp "$launcher_folder/.latest.json.XXXXXX")
{
  printf '{\n  "version": %s,\n' "$(json_string "$version")"
  if $have_notes; then printf '  "notes": %s,\n' "$(json_string "$notes")"; fi
  printf '  "pub_date": "%s",\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  printf '  "platforms": {\n'
  for ((i = 0; i < ${#entries[@]}; i++)); do
    printf '%s' "${entries[i]}"
    if ((i + 1 < ${#entries[@]})); then printf ',\n'; else printf '\n'; fi
  done
  printf '  }\n}\n'
} >"$manifest_partial"
chmod 644 "$manifest_partial"
sync -- "$manifest_partial"
mv -f -- "$manifest_partial" "$launcher_folder/latest.json"
manifest_partial=

echo "published launcher $version: $launcher_folder/latest.json"
for platform in windows-x86_64 linux-x86_64; do
  [[ -n ${names[$platform]:-} ]] && echo "  $platform: $base_url/$version/${names[$platform]}"
done
exit 0
