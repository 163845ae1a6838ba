#!/usr/bin/env bash
# Extraction speed against the peers: extract_release (through extract_bench)
# versus `bsdtar -xf` and `unzip -q` on the same two archives in the same run:
#   large: about 1 GiB in about 4,000 entries, random and compressible data
#   small: 20,000 files of 4 KiB
# Every round runs each tool once, in rotating order, into a fresh target
# folder on the same disk as the archive; targets are removed and dirty pages
# written back (sync) between runs, outside the timing. Caches are not dropped.
# "ours" is extract_release alone, "durable" the same followed by the syncfs
# that the install does before it swaps the release in (the peers write back
# nothing). Prints the median wall time of each tool and the medians over the
# rounds of ours / faster peer and durable / faster peer of that round, and of
# durable / ours (what making the install durable costs); the same for CPU
# time (user + system).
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

# Each archive is a release made the one way releases are made; its tree gets
# a stand-in Brindlemoor.exe, as every release has one.
make_archive() {  # <kind>
  "$MAKE_TREE" "$1" "$work/tree-$1"
  cp /bin/true "$work/tree-$1/Brindlemoor.exe"
  "$repo/scripts/make-release.sh" "$work/tree-$1" "$1" "$work/releases" >/dev/null
  mv "$work/releases/$1/windows.zip" "$work/$1.zip"
  rm -rf "$work/tree-$1"
}

# One run: prints "<wall> <cpu>" in seconds (cpu = user + system, which the
# other work on a shared machine disturbs less). The target must not exist
# beforehand; the tool's own messages go to $work/tool.log.
run_tool() {  # <tool> <archive> <target>
  local TIMEFORMAT='%R %U %S' times
  times=$( { time case $1 in
      ours) "$EXTRACT_BENCH" "$2" "$3" >/dev/null ;;
      durable) "$EXTRACT_BENCH" "$2" "$3" --durable >/dev/null ;;
      bsdtar) mkdir "$3" && bsdtar -xf "$2" -C "$3" ;;
      unzip) unzip -q "$2" -d "$3" ;;
    esac 2>>"$work/tool.log" ; } 2>&1 ) || { echo "run.sh: $1 failed:" >&2; cat "$work/tool.log" >&2; exit 1; }
  awk '{ printf "%.3f %.3f", $1, $2 + $3 }' <<<"$times"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ratio_of() { awk -v a="$1" -v b="$2" -v c="$3" 'BEGIN { printf "%.4f", a / (b < c ? b : c) }'; }
median_of() { tr ' ' '\n' <<<"$1" | grep . | median; }

tools=(ours durable bsdtar unzip)
# ratio of the median of a / b over the rounds, each round's own pair
ratio_pair() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }
report=()
for kind in large small; do
  echo "making the $kind archive..." >&2
  make_archive "$kind"
  archive=$work/$kind.zip
  entries=$(unzip -Z1 "$archive" | wc -l)
  files=$(unzip -Z1 "$archive" | grep -vc '/$')
  declare -A wall=() cpu=()
  wall_ratios="" cpu_ratios="" durable_ratios="" cost_ratios=""
  for ((round = 0; round < runs; round++)); do
    declare -A this_wall=() this_cpu=()
    for ((k = 0; k < ${#tools[@]}; k++)); do
      tool=${tools[(round + k) % ${#tools[@]}]}
      target=$work/target
      rm -rf "$target"
      sync
      measured=$(run_tool "$tool" "$archive" "$target")
      read -r "this_wall[$tool]" "this_cpu[$tool]" <<<"$measured"
      written=$(find "$target" -type f | wc -l)
      if ((written != files)); then
        echo "run.sh: $tool wrote $written files of $files" >&2
        exit 1
      fi
      wall[$tool]+="${this_wall[$tool]} "
      cpu[$tool]+="${this_cpu[$tool]} "
    done
    rm -rf "$work/target"
    wall_ratios+="$(ratio_of "${this_wall[ours]}" "${this_wall[bsdtar]}" "${this_wall[unzip]}") "
    cpu_ratios+="$(ratio_of "${this_cpu[ours]}" "${this_cpu[bsdtar]}" "${this_cpu[unzip]}") "
    durable_ratios+="$(ratio_of "${this_wall[durable]}" "${this_wall[bsdtar]}" "${this_wall[unzip]}") "
    cost_ratios+="$(ratio_pair "${this_wall[durable]}" "${this_wall[ours]}") "
    echo "$kind round $((round + 1)) wall/cpu s: ours ${this_wall[ours]}/${this_cpu[ours]}," \
         "durable ${this_wall[durable]}/${this_cpu[durable]}," \
         "bsdtar ${this_wall[bsdtar]}/${this_cpu[bsdtar]}, unzip ${this_wall[unzip]}/${this_cpu[unzip]}" >&2
  done
  row=$(printf '%-7s %7s %7s' "$kind" "$entries" "$(du -m "$archive" | cut -f1)")
  for tool in "${tools[@]}"; do
    row+=$(printf ' %7.3f' "$(median_of "${wall[$tool]}")")
  done
  row+=$(printf ' %8.3f %8.3f %8.3f' "$(median_of "$wall_ratios")" "$(median_of "$durable_ratios")" \
           "$(median_of "$cost_ratios")")
  row+=$(printf ' %7.3f %7.3f' "$(median_of "${cpu[ours]}")" "$(median_of "$cpu_ratios")")
  report+=("$row")
  rm -f "$archive"
  unset wall cpu this_wall this_cpu
done

echo
echo "medians of $runs rounds, in seconds; ratios: medians over the rounds of ours / the faster"
echo "peer of that round, durable / the faster peer, and durable / ours (the cost of the sync)"
echo "(wall time is the measure; cpu = user + system, for a machine shared with other work)"
printf '%-7s %7s %7s | %7s %7s %7s %7s | %8s %8s %8s | %7s %7s\n' archive entries "zip MiB" \
  "ours" "durable" "bsdtar" "unzip" "ours/p" "dur/p" "dur/ours" "cpu" "cpu/p"
for row in "${report[@]}"; do
  # shellcheck disable=SC2086
  set -- $row
  printf '%-7s %7s %7s | %7s %7s %7s %7s | %8s %8s %8s | %7s %7s\n' "$@"
done
