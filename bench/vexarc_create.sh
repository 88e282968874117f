#!/usr/bin/env bash
# Creating archives of a fixed source tree with vexcli against 7zz and tar | zstd.
# Usage: bench/vexarc_create.sh [BUILD_DIR] [TREE]   (default tree: /usr/include)
set -euo pipefail
# What only the benchmarks need (hyperfine, xdotool) is installed here, not by the tests.
bash "$(dirname "$0")/../scripts/deps.sh" bench
build=${1:-build}
tree=${2:-/usr/include}
vexcli=$(readlink -f "$build/vexcli")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t() { local s e; s=$(date +%s.%N); "$@" > /dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
sz() { stat -c %s "$1"; }
parent=$(dirname "$tree"); base=$(basename "$tree")
echo "tree: $tree ($(du -sb "$tree" | cut -f1) bytes, $(find "$tree" -type f | wc -l) files), $(nproc) threads"
echo "| task | vexcli | peer | size ratio | time ratio |"
echo "|---|---|---|---|---|"
a=$(t "$vexcli" create "$work/a.vex" "$tree" --level 9)
b=$(t sh -c "cd '$parent' && 7zz a -t7z -mx=9 -mmt=on '$work/a.7z' '$base'")
printf '| top level vs 7zz -mx=9 create | %.1f s, %s B | %.1f s, %s B | %.3f | %.3f |\n' "$a" "$(sz "$work/a.vex")" "$b" \
  "$(sz "$work/a.7z")" "$(echo "$(sz "$work/a.vex")/$(sz "$work/a.7z")" | bc -l)" "$(echo "$a/$b" | bc -l)"
a=$(t "$vexcli" extract "$work/a.vex" "$work/x1")
b=$(t 7zz x -o"$work/x2" "$work/a.7z")
printf '| top level vs 7zz extract | %.1f s | %.1f s | | %.3f |\n' "$a" "$b" "$(echo "$a/$b" | bc -l)"
for pair in "1 1" "2 3" "3 9" "4 15"; do
  set -- $pair
  a=$(t "$vexcli" create "$work/l$1.vex" "$tree" --level "$1")
  b=$(t sh -c "cd '$parent' && tar cf - '$base' | zstd -q -T0 -$2 --long=27 > '$work/l$1.tzst'")
  [ "$2" -lt 15 ] && b=$(t sh -c "cd '$parent' && tar cf - '$base' | zstd -q -T0 -$2 > '$work/l$1.tzst'")
  printf '| level %s vs tar, zstd -T0 -%s | %.1f s, %s B | %.1f s, %s B | %.3f | %.3f |\n' "$1" "$2" "$a" "$(sz "$work/l$1.vex")" \
    "$b" "$(sz "$work/l$1.tzst")" "$(echo "$(sz "$work/l$1.vex")/$(sz "$work/l$1.tzst")" | bc -l)" "$(echo "$a/$b" | bc -l)"
done
