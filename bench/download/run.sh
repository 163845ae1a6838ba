#!/usr/bin/env bash
# Download benchmark: the launcher's download of a 1 GiB archive from nginx on
# loopback against `curl -o` of the same file to the same disk, alternating,
# RUNS times each; then the peak memory growth of a whole 1 GiB install.
#   bench/download/run.sh [RUNS]
set -euo pipefail
runs=${1:-5}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"

cmake --preset release -DLARKSPUR_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target download_bench >/dev/null
bench=$top/build/release/bench/download/download_bench

source "$top/bench/host.sh"
bench_work download 3

www=$work/www
mkdir -p "$www" "$work/logs" "$work/out"

echo "making a 1 GiB file and a 1 GiB release..." >&2
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$www/big.bin"
release=$work/release
mkdir -p "$release/data"
cp /bin/true "$release/Brindlemoor.exe"
for i in $(seq 1 8); do
  head -c $((96 * 1024 * 1024)) /dev/urandom >"$release/data/random$i.bin"
  head -c $((32 * 1024 * 1024)) < <(yes "Brindlemoor asset line $i with some repetition in it") \
    >"$release/data/text$i.txt"
done
# The fastest compression level, to make the archive in reasonable time.
ZIPOPT=-1 "$top/scripts/make-release.sh" "$release" 1.0.0 "$www" >/dev/null

bench_host_start "$work" "$www"
url=http://127.0.0.1:$port/big.bin


ours=()
peer=()
for run in $(seq 1 "$runs"); do
  rm -rf "$work/out" && mkdir -p "$work/out"
  start=$(date +%s.%N)
  curl -s -o "$work/out/big.bin" "$url"
  peer+=("$(echo "$(date +%s.%N) - $start" | bc -l)")
  rm -rf "$work/out" && mkdir -p "$work/out"
  ours+=("$("$bench" download "$url" "$work/out")")
  cmp -s "$work/out/bench-windows.zip" "$www/big.bin" || { echo "downloaded file differs" >&2; exit 1; }
done
rm -rf "$work/out"

ours_median=$(printf '%s\n' "${ours[@]}" | median)
peer_median=$(printf '%s\n' "${peer[@]}" | median)
size_mib=1024
printf '\n| tool | runs (s) | median (s) | MiB/s |\n|---|---|---|---|\n'
printf '| curl -o | %s | %.3f | %.0f |\n' "${peer[*]}" "$peer_median" "$(echo "$size_mib / $peer_median" | bc -l)"
printf '| launcher | %s | %.3f | %.0f |\n' "${ours[*]}" "$ours_median" "$(echo "$size_mib / $ours_median" | bc -l)"
printf '\nthroughput ratio (launcher / curl): %.3f\n' "$(echo "$peer_median / $ours_median" | bc -l)"

read -r before peak _ < <("$bench" install "http://127.0.0.1:$port/VERSION" \
  "http://127.0.0.1:$port" "$work/data")
printf '\ninstall of a %s MiB release: resident %d KiB before, peak %d KiB, growth %.1f MiB (limit 32)\n' \
  "$(($(stat -c %s "$www/1.0.0/windows.zip") / 1048576))" "$before" "$peak" \
  "$(echo "($peak - $before) / 1024" | bc -l)"
