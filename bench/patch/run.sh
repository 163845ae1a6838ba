#!/usr/bin/env bash
# Patch benchmark: an update of a 1 GiB release of 2,000 files in which 2 % of
# the files changed, installed as a patch over the previous release against
# the same release installed from the whole archive, from the same nginx on
# loopback, in the same run; then the same from a host limited to 25 MB/s.
# Prints, per host, the median time of each (version lookup left out: the
# same small request for both), the bytes each fetched as nginx counted them
# over the archive's size, the patch's time over the whole install's (the
# median of the rounds' ratios), the time the patch spent hashing the
# installed files, and the peak resident growth of each. The releases are
# signed: the loopback rounds run again as a launcher with the release key
# installs them (every file's SHA-256 checked, reused files hashed with it),
# and last, the repair of the installed release with one file deleted: its
# time and the archive bytes it fetched.
#
#   bench/patch/run.sh                 3 rounds on loopback, 1 at 25 MB/s
#   RUNS=5 THROTTLED_RUNS=2 bench/patch/run.sh
#   PATCH_BENCH=...                    a prebuilt patch_bench instead of building
#   BENCH_TMP=/some/disk               where it works (default build/); needs 8 GiB
#
# The 25 MB/s host: see bench/host.sh.
#
# Before each timed install dirty pages are written back (sync) and, where
# the system lets this user, the page cache is dropped, so that the patch
# reads the installed files from the disk as a player's launcher does after
# a reboot; the output says which.
set -euo pipefail
runs=${RUNS:-3}
throttled_runs=${THROTTLED_RUNS:-1}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"

if [[ -z ${PATCH_BENCH:-} ]]; then
  cmake --preset release -DLARKSPUR_BUILD_BENCH=ON >/dev/null
  cmake --build --preset release --target patch_bench >/dev/null
  PATCH_BENCH=$top/build/release/bench/patch/patch_bench
fi

source "$top/bench/host.sh"
bench_work patch 8

files=2000
file_size=$((512 * 1024))
changed_every=50   # 2 % of the files
# Every fifth file is text, which deflates well; the rest are random bytes.
make_file() {  # <path> <index> <seed>
  if (($2 % 5 == 0)); then
    head -c "$file_size" < <(yes "Brindlemoor asset $2 of release $3, some repetition in it")
  else
    head -c "$file_size" /dev/urandom
  fi >"$1"
}

echo "making the releases (1 GiB each)..." >&2
www=$work/www
first=$work/tree-1.0.0
mkdir -p "$www" "$first"
cp /bin/true "$first/Brindlemoor.exe"
for ((i = 0; i < files; i++)); do
  folder=$first/data/$((i / 100))
  mkdir -p "$folder"
  make_file "$folder/asset-$i.bin" "$i" 1
done
second=$work/tree-1.1.0
cp -al "$first" "$second"
# Random files (those whose bytes a patch must fetch whole), spread over the
# release.
for ((i = 3; i < files; i += changed_every)); do
  path=$second/data/$((i / 100))/asset-$i.bin
  rm "$path"
  make_file "$path" "$i" 2
done
# The fastest compression level, to make the archives in reasonable time.
command -v minisign >/dev/null || { echo "run.sh: minisign is missing" >&2; exit 1; }
minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
release_key=$(base64 -w0 "$work/release.pub")
ZIPOPT=-1 "$top/scripts/make-release.sh" --sign "$work/release.key" "$first" 1.0.0 "$www" >/dev/null
ZIPOPT=-1 "$top/scripts/make-release.sh" --sign "$work/release.key" "$second" 1.1.0 "$www" >/dev/null
rm -rf "$first" "$second"
archive_size=$(stat -c %s "$www/1.1.0/windows.zip")

bench_host_start "$work" "$www"

cache=warm
settle() {
  sync
  if echo 3 2>/dev/null >/proc/sys/vm/drop_caches; then cache=dropped; fi
}
# The archive bytes nginx sent since the last call.
fetched_bytes() {
  awk '$1 ~ /windows\.zip$/ { sum += $3 } END { printf "%d", sum }' "$work/logs/access.log"
  : >"$work/logs/access.log"
}

echo "installing 1.0.0 once, the release every patch starts from..." >&2
"$PATCH_BENCH" whole "http://127.0.0.1:$port" 1.0.0 "$work/installed" "$release_key" >/dev/null
fetched_bytes >/dev/null


report=()
declare -A whole_median patch_median
measure() {  # <label> <base url> <rounds> [command prefix...]; $key: a signed release
  local label=$1 url=$2 rounds=$3
  shift 3
  local prefix=("$@")
  local whole_s="" patch_s="" ratios="" hashing="" whole_bytes="" patch_bytes="" whole_rss="" patch_rss=""
  for ((round = 0; round < rounds; round++)); do
    rm -rf "$work/whole" "$work/patched"
    cp -a "$work/installed" "$work/patched"
    settle
    read -r w_s _ _ _ _ w_rss < <("${prefix[@]}" "$PATCH_BENCH" whole "$url" 1.1.0 "$work/whole" ${key:+"$key"})
    local w_bytes; w_bytes=$(fetched_bytes)
    settle
    read -r p_s _ p_requests p_hashed p_hashing p_rss < <(
      "${prefix[@]}" "$PATCH_BENCH" patch "$url" 1.1.0 "$work/patched" ${key:+"$key"})
    local p_bytes; p_bytes=$(fetched_bytes)
    if ((round == 0)) && ! diff -r "$work/whole/game" "$work/patched/game" >/dev/null; then
      echo "run.sh: the patched tree differs from the whole install" >&2
      exit 1
    fi
    echo "$label round $((round + 1)): whole ${w_s}s ${w_bytes} B, patch ${p_s}s ${p_bytes} B" \
         "in $p_requests requests, hashing ${p_hashing}s of $p_hashed B" >&2
    whole_s+="$w_s " patch_s+="$p_s " hashing+="$p_hashing "
    ratios+="$(awk -v a="$p_s" -v b="$w_s" 'BEGIN { printf "%.4f", a / b }') "
    whole_bytes=$w_bytes patch_bytes=$p_bytes whole_rss+="$w_rss " patch_rss+="$p_rss "
  done
  whole_median[$label]=$(median_of "$whole_s") patch_median[$label]=$(median_of "$patch_s")
  report+=("$(printf '%-9s %6d %8.3f %8.3f %8.4f %8.4f %8.4f %8.3f %8.1f %8.1f' "$label" "$rounds" \
    "$(median_of "$whole_s")" "$(median_of "$patch_s")" \
    "$(awk -v a="$whole_bytes" -v b="$archive_size" 'BEGIN { printf "%.4f", a / b }')" \
    "$(awk -v a="$patch_bytes" -v b="$archive_size" 'BEGIN { printf "%.4f", a / b }')" \
    "$(median_of "$ratios")" "$(median_of "$hashing")" \
    "$(awk -v k="$(median_of "$whole_rss")" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(awk -v k="$(median_of "$patch_rss")" 'BEGIN { printf "%.1f", k / 1024 }')")")
}

measure loopback "http://127.0.0.1:$port" "$runs"
key=$release_key measure signed "http://127.0.0.1:$port" "$runs"
measure 25MB/s "$throttled_url" "$throttled_runs" "${player[@]}"

echo "repairing the installed release with one file deleted..." >&2
repair_s="" repair_bytes=""
for ((round = 0; round < runs; round++)); do
  rm -rf "$work/repaired"
  cp -a "$work/installed" "$work/repaired"
  rm "$work/repaired/game/data/0/asset-1.bin"
  settle
  fetched_bytes >/dev/null
  read -r r_s < <("$PATCH_BENCH" repair "http://127.0.0.1:$port" 1.0.0 "$work/repaired" "$release_key")
  repair_bytes=$(fetched_bytes)
  if ! cmp -s "$work/installed/game/data/0/asset-1.bin" "$work/repaired/game/data/0/asset-1.bin"; then
    echo "run.sh: the repaired file differs from the installed one" >&2
    exit 1
  fi
  echo "repair round $((round + 1)): ${r_s}s, $repair_bytes B" >&2
  repair_s+="$r_s "
done

echo
echo "1.1.0: $files files of $((file_size / 1024)) KiB, $((files / changed_every)) changed;" \
     "archive $((archive_size / 1048576)) MiB; page cache $cache before each install"
echo "the 25 MB/s host: $link"
echo "medians in seconds; bytes = archive bytes nginx sent / archive size;"
echo "patch/whole = median over the rounds; hashing = the patch's reading of the installed files"
printf '%-9s %6s %8s %8s %8s %8s %8s %8s %8s %8s\n' host rounds whole patch \
  "bytes w" "bytes p" "patch/w" hashing "rss w MiB" "rss p MiB"
for row in "${report[@]}"; do echo "$row"; done
echo "signed: the loopback rounds with the release key; signed / unchecked: whole" \
     "$(awk -v a="${whole_median[signed]}" -v b="${whole_median[loopback]}" 'BEGIN { printf "%.3f", a / b }')," \
     "patch $(awk -v a="${patch_median[signed]}" -v b="${patch_median[loopback]}" 'BEGIN { printf "%.3f", a / b }')"
echo "repair of 1.0.0 with one $((file_size / 1024)) KiB file deleted, median of $runs rounds:" \
     "$(median_of "$repair_s")s, $repair_bytes archive bytes fetched" \
     "($(awk -v a="$repair_bytes" -v b="$(stat -c %s "$www/1.0.0/windows.zip")" 'BEGIN { printf "%.4f", a / b }') of the archive)"
