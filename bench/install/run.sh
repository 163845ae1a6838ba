#!/usr/bin/env bash
# Cold install benchmark: a whole Play of a fresh launcher, from the version
# lookup to the game's start, for a release of about 1 GiB (the extraction
# bench's large tree, about 4,000 files, zipped as releases are), against a
# player who fetches the same archive with `curl -o` and then unpacks it with
# `bsdtar -xf`, from the same nginx on loopback to the same disk, in rotating
# order, RUNS rounds. Then the launcher's install from a host limited to
# 25 MB/s (bench/host.sh), THROTTLED_RUNS rounds: how long after the
# archive's last byte left nginx the game started. And what bounds both on
# this machine: the disk's write rate with a flush (dd, conv=fsync) and
# libdeflate's inflate rate on one core (libdeflate-gunzip, where installed).
# The release is signed, and every round also installs it as a launcher with
# the release key does (every file's SHA-256 checked as it is written): what
# that costs, against the same install unchecked.
#
#   bench/install/run.sh                 5 rounds on loopback, 1 at 25 MB/s
#   RUNS=3 THROTTLED_RUNS=2 bench/install/run.sh
#   DOWNLOAD_BENCH=... MAKE_TREE=...     prebuilt programs instead of building
#   BENCH_TMP=/some/disk                 where it works (default build/); needs 5 GiB
#
# Dirty pages are written back (sync) before every timed run; the page cache
# is not dropped (nginx serves the archive from it, for both).
set -euo pipefail
runs=${RUNS:-5}
throttled_runs=${THROTTLED_RUNS:-1}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"

for tool in bsdtar curl zip minisign; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done
if [[ -z ${DOWNLOAD_BENCH:-} || -z ${MAKE_TREE:-} ]]; then
  cmake --preset release -DLARKSPUR_BUILD_BENCH=ON >/dev/null
  cmake --build --preset release --target download_bench extract_bench_tree >/dev/null
  DOWNLOAD_BENCH=$top/build/release/bench/download/download_bench
  MAKE_TREE=$top/build/release/bench/extract/extract_bench_tree
fi

source "$top/bench/host.sh"
bench_work install 5

echo "making the release..." >&2
www=$work/www
tree=$work/tree
"$MAKE_TREE" large "$tree"
cp /bin/true "$tree/Brindlemoor.exe"
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
release_key=$(base64 -w0 "$work/release.pub")
"$top/scripts/make-release.sh" --sign "$work/release.key" "$tree" 1.0.0 "$www" >/dev/null
tree_bytes=$(du -sb "$tree" | cut -f1)
archive_size=$(stat -c %s "$www/1.0.0/windows.zip")

echo "what bounds an install here..." >&2
sync
disk_s=$( { TIMEFORMAT=%R; time dd if=/dev/zero of="$work/dd.bin" bs=1M count=1024 conv=fsync status=none; } 2>&1 )
rm -f "$work/dd.bin"
inflate_rate="not measured (libdeflate-gunzip is missing)"
if command -v libdeflate-gzip >/dev/null && command -v libdeflate-gunzip >/dev/null; then
  tar -cf "$work/tree.tar" -C "$tree" .
  libdeflate-gzip -6 -c "$work/tree.tar" >"$work/tree.tar.gz"
  # User time: the tool's own system time goes to faulting in one buffer
  # for the whole output, which the launcher never makes.
  inflate_s=$( { TIMEFORMAT=%U; time libdeflate-gunzip -c "$work/tree.tar.gz" >/dev/null; } 2>&1 )
  inflate_rate=$(awk -v b="$(stat -c %s "$work/tree.tar")" -v s="$inflate_s" \
    'BEGIN { printf "%.0f MiB/s of output on one core (CRC-32 included)", b / s / 1048576 }')
  rm -f "$work/tree.tar" "$work/tree.tar.gz"
fi
rm -rf "$tree"

bench_host_start "$work" "$www"

# The time of the end of the last archive request nginx logged, then a fresh log.
archive_sent_at() {
  awk '$1 ~ /windows\.zip$/ { at = $4 } END { print at }' "$work/logs/access.log"
  : >"$work/logs/access.log"
}

peer() {  # <base url>: curl, then bsdtar; prints the seconds
  local TIMEFORMAT=%R
  rm -rf "$work/peer" && mkdir -p "$work/peer/game"
  sync
  { time { curl -sf -o "$work/peer/windows.zip" "$1/1.0.0/windows.zip" &&
             bsdtar -xf "$work/peer/windows.zip" -C "$work/peer/game"; }; } 2>&1
}
ours() {  # <base url> [command prefix...]: prints seconds, peak growth KiB, end time
  local url=$1
  shift
  rm -rf "$work/ours"
  sync
  local before peak took ended
  read -r before peak took ended < <("$@" "$DOWNLOAD_BENCH" install "$url/VERSION" "$url" "$work/ours" ${key:+"$key"})
  echo "$took $((peak - before)) $ended"
}
signed() {  # the same as ours, checked with the release key
  key=$release_key ours "$@"
}

ours_s="" peer_s="" ratios="" growth="" signed_s="" signed_ratios=""
url=http://127.0.0.1:$port
for ((round = 0; round < runs; round++)); do
  case $((round % 3)) in
    0) p=$(peer "$url"); read -r o g _ < <(ours "$url"); read -r s _ < <(signed "$url") ;;
    1) read -r s _ < <(signed "$url"); p=$(peer "$url"); read -r o g _ < <(ours "$url") ;;
    *) read -r o g _ < <(ours "$url"); read -r s _ < <(signed "$url"); p=$(peer "$url") ;;
  esac
  if ((round == 0)) && ! diff -r "$work/peer/game" "$work/ours/game" >/dev/null; then
    echo "run.sh: the launcher's tree differs from bsdtar's" >&2
    exit 1
  fi
  echo "loopback round $((round + 1)): launcher ${o}s, signed ${s}s, curl + bsdtar ${p}s" >&2
  ours_s+="$o " peer_s+="$p " growth+="$g " signed_s+="$s "
  ratios+="$(awk -v a="$o" -v b="$p" 'BEGIN { printf "%.4f", a / b }') "
  signed_ratios+="$(awk -v a="$s" -v b="$o" 'BEGIN { printf "%.4f", a / b }') "
done
archive_sent_at >/dev/null

throttled_s="" gaps=""
for ((round = 0; round < throttled_runs; round++)); do
  read -r o _ ended < <(ours "$throttled_url" "${player[@]}")
  sent=$(archive_sent_at)
  gap=$(awk -v a="$ended" -v b="$sent" 'BEGIN { printf "%.3f", a - b }')
  echo "25 MB/s round $((round + 1)): launcher ${o}s, game started ${gap}s after the last byte" >&2
  throttled_s+="$o " gaps+="$gap "
done

echo
echo "release: $((tree_bytes / 1048576)) MiB in $(unzip -Z1 "$www/1.0.0/windows.zip" | wc -l) entries," \
     "archive $((archive_size / 1048576)) MiB"
echo "this machine: $(nproc) processors; 1 GiB written with a flush in ${disk_s}s" \
     "($(awk -v s="$disk_s" 'BEGIN { printf "%.0f", 1024 / s }') MiB/s); libdeflate: $inflate_rate"
echo "loopback, medians of $runs rounds: launcher $(median_of "$ours_s")s," \
     "curl then bsdtar $(median_of "$peer_s")s;" \
     "launcher / peer (median of the rounds' ratios) $(median_of "$ratios")"
echo "a signed release checked (every file's SHA-256), medians of $runs rounds:" \
     "$(median_of "$signed_s")s; signed / unchecked (median of the rounds' ratios)" \
     "$(median_of "$signed_ratios")"
echo "peak resident growth of the launcher's install: $(median_of "$growth") KiB"
echo "25 MB/s ($link), $throttled_runs rounds: launcher $(median_of "$throttled_s")s;" \
     "the game started $(median_of "$gaps")s after the archive's last byte left nginx"
