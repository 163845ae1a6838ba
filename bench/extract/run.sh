#!/usr/bin/env bash
# Extraction speed against the peers: extract_release (through extract_bench)
# versus `bsdtar -xf` and `unzip -q` on the same two archives in the same run:
#   large: about 1 GiB in about 4,000 entries, random and compressible data
#   small: 20,000 files of 4 KiB
# Every round runs each tool once, in rotating order, into a fresh target
# folder on the same disk as the archive; targets are removed and dirty pages
# written back (sync) between runs, outside the timing. Caches are not dropped.
# Prints the median wall time of each tool and the median over the rounds of
# ours / fastest peer of that round.
#
#   bench/extract/run.sh            builds the release preset with the bench on
#   RUNS=9 bench/extract/run.sh     more rounds (default 5)
#   EXTRACT_BENCH=... MAKE_TREE=... use prebuilt programs instead of building
#   BENCH_TMP=/some/disk            where the archives and targets go (default /tmp)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=${RUNS:-5}
needed_kib=$((4 * 1024 * 1024))

for tool in bsdtar unzip zip; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done

if [[ -z "${EXTRACT_BENCH:-}" || -z "${MAKE_TREE:-}" ]]; then
  (cd "$repo" && cmake --preset release -DLARKSPUR_BUILD_BENCH=ON >/dev/null &&
     cmake --build --preset release --target extract_bench extract_bench_tree >/dev/null)
  EXTRACT_BENCH=$repo/build/release/bench/extract/extract_bench
  MAKE_TREE=$repo/build/release/bench/extract/extract_bench_tree
fi

work=$(mktemp -d "${BENCH_TMP:-/tmp}/extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
available_kib=$(df --output=avail -k "$work" | tail -1)
if ((available_kib < needed_kib)); then
  echo "run.sh: $work has $((available_kib / 1024)) MiB free, needs $((needed_kib / 1024))" >&2
  exit 1
fi

make_archive() {  # <kind>
  "$MAKE_TREE" "$1" "$work/tree-$1"
  (cd "$work/tree-$1" && zip -q -r "$work/$1.zip" .)
  rm -rf "$work/tree-$1"
}

# Wall time of one run in microseconds; the target must not exist beforehand.
run_tool() {  # <tool> <archive> <target>
  local start end
  start=$(date +%s%N)
  case $1 in
    ours) "$EXTRACT_BENCH" "$2" "$3" >/dev/null ;;
    bsdtar) mkdir "$3" && bsdtar -xf "$2" -C "$3" ;;
    unzip) unzip -q "$2" -d "$3" ;;
  esac
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

tools=(ours bsdtar unzip)
report=()
for kind in large small; do
  echo "making the $kind archive..." >&2
  make_archive "$kind"
  archive=$work/$kind.zip
  entries=$(unzip -Z1 "$archive" | wc -l)
  files=$(unzip -Z1 "$archive" | grep -vc '/$')
  declare -A times=([ours]="" [bsdtar]="" [unzip]="")
  ratios=""
  for ((round = 0; round < runs; round++)); do
    declare -A this=()
    for ((k = 0; k < ${#tools[@]}; k++)); do
      tool=${tools[(round + k) % ${#tools[@]}]}
      target=$work/target
      rm -rf "$target"
      sync
      this[$tool]=$(run_tool "$tool" "$archive" "$target")
      written=$(find "$target" -type f | wc -l)
      if ((written != files)); then
        echo "run.sh: $tool wrote $written files of $files" >&2
        exit 1
      fi
      times[$tool]+="${this[$tool]} "
    done
    rm -rf "$work/target"
    fastest=$((this[bsdtar] < this[unzip] ? this[bsdtar] : this[unzip]))
    ratios+="$(awk -v a="${this[ours]}" -v b="$fastest" 'BEGIN { printf "%.4f", a / b }') "
    echo "$kind round $((round + 1)): ours ${this[ours]} us, bsdtar ${this[bsdtar]} us, unzip ${this[unzip]} us" >&2
  done
  row=$(printf '%-6s %8s %8s' "$kind" "$entries" "$(du -m "$archive" | cut -f1)")
  for tool in "${tools[@]}"; do
    row+=$(printf ' %10.3f' "$(tr ' ' '\n' <<<"${times[$tool]}" | grep . | median | awk '{ print $1 / 1e6 }')")
  done
  row+=$(printf ' %14.3f' "$(tr ' ' '\n' <<<"$ratios" | grep . | median)")
  report+=("$row")
  rm -f "$archive"
  unset times this
done

echo
echo "median of $runs runs (seconds); ratio = median over rounds of ours / faster peer of the round"
printf '%-6s %8s %8s %10s %10s %10s %14s\n' archive entries "zip MiB" ours bsdtar unzip "ours/fastest"
printf '%s\n' "${report[@]}"
