#!/usr/bin/env bash
# Start-up benchmark under Xvfb: from process start until the page's scripts
# run, for the launcher against a minimal WebKitGTK program showing the same
# page, alternating, RUNS times each.
#   bench/startup/run.sh [RUNS]
set -euo pipefail
runs=${1:-10}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"

cmake --preset release -DLARKSPUR_BUILD_BENCH=ON >/dev/null
cmake --build --preset release --target startup_launcher minimal_webview >/dev/null
bin=$top/build/release/bench/startup

work=$(mktemp -d)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

exec 3< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
read -r display <&3
export DISPLAY=":$display" XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/data
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

elapsed_ms() {  # program...
  local start end
  start=$(date +%s%N)
  end=$("$@" | tail -n 1)
  echo "($end - $start) / 1000000" | bc -l
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One run of each first, unmeasured, so that both start from warm caches.
"$bin/startup_launcher" >/dev/null
"$bin/minimal_webview" "$top/build/release/page/index.html" >/dev/null

ours=()
peer=()
for _ in $(seq 1 "$runs"); do
  peer+=("$(elapsed_ms "$bin/minimal_webview" "$top/build/release/page/index.html")")
  ours+=("$(elapsed_ms "$bin/startup_launcher")")
done
ours_median=$(printf '%s\n' "${ours[@]}" | median)
peer_median=$(printf '%s\n' "${peer[@]}" | median)
printf '\n| program | median (ms) | runs (ms) |\n|---|---|---|\n'
printf '| minimal WebKitGTK | %.0f | %s |\n' "$peer_median" "$(printf '%.0f ' "${peer[@]}")"
printf '| launcher | %.0f | %s |\n' "$ours_median" "$(printf '%.0f ' "${ours[@]}")"
printf '\nratio (launcher / minimal): %.3f\n' "$(echo "$ours_median / $peer_median" | bc -l)"
