#!/usr/bin/env bash
# zstd and LZMA2 block coding through vexcli against the zstd and xz programs at the same
# settings on the same data. Usage: bench/vexarc_blocks.sh [BUILD_DIR] [MB]
set -euo pipefail
# What only the benchmarks need (hyperfine, xdotool) is installed here, not by the tests.
bash "$(dirname "$0")/../scripts/deps.sh" bench
build=${1:-build}
mb=${2:-64}
vexcli=$(readlink -f "$build/vexcli")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Text-like input: the system headers (162 MB on Debian 12 with the build packages), cut to the size.
find /usr/include -type f -name '*.h' -print0 | sort -z | xargs -0 cat > "$work/one" || true
head -c $((mb << 20)) "$work/one" > "$work/data"
size=$(stat -c %s "$work/data")
# Best of three runs: the machine is shared, and the fastest run is the least disturbed.
t() { local b=999999 s e d; for _ in 1 2 3; do s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N);
  d=$(echo "$e - $s" | bc); b=$(echo "if ($d < $b) $d else $b" | bc); done; echo "$b"; }
row() {  # name ours-seconds theirs-seconds
  printf '| %s | %.2f s (%.0f MB/s) | %.2f s (%.0f MB/s) | %.3f |\n' "$1" "$2" "$(echo "$size/1048576/$2" | bc -l)" \
    "$3" "$(echo "$size/1048576/$3" | bc -l)" "$(echo "$2/$3" | bc -l)"
}
echo "input: $size bytes of /usr/include headers"
echo "| coder | vexcli | peer | ratio |"
echo "|---|---|---|---|"
for lvl in 3 19; do
  extra=(); [ "$lvl" -ge 15 ] && extra=(--long=27)
  a=$(t "$vexcli" block-encode --engine zstd --level $lvl "$work/data" -)
  "$vexcli" block-encode --engine zstd --level $lvl "$work/data" "$work/b.zst"
  b=$(t zstd -q -$lvl --single-thread "${extra[@]}" -c "$work/data")
  row "zstd -$lvl encode" "$a" "$b"
  a=$(t "$vexcli" block-decode "$work/b.zst" -)
  zstd -q -f -$lvl --single-thread "${extra[@]}" "$work/data" -o "$work/p.zst"
  b=$(t zstd -q -d -c "${extra[@]}" "$work/p.zst")
  row "zstd -$lvl decode" "$a" "$b"
  "$vexcli" block-decode "$work/b.zst" "$work/out"; cmp "$work/out" "$work/data"
done
# vexcli --level 5 for LZMA2 means a 4 MiB dictionary (12 + 2*5 = 22 bits).
a=$(t "$vexcli" block-encode --engine lzma2 --level 5 "$work/data" -)
"$vexcli" block-encode --engine lzma2 --level 5 "$work/data" "$work/b.lz"
b=$(t xz --format=raw --lzma2=preset=9,dict=4MiB,lc=3,lp=0,pb=2,nice=273,depth=32 -T1 -c "$work/data")
row "LZMA2 4 MiB encode" "$a" "$b"
xz --format=raw --lzma2=preset=9,dict=4MiB,lc=3,lp=0,pb=2,nice=273,depth=32 -T1 -c "$work/data" > "$work/p.lz"
a=$(t "$vexcli" block-decode "$work/b.lz" -)
b=$(t xz --format=raw --lzma2=dict=4MiB -dc "$work/p.lz")
row "LZMA2 4 MiB decode" "$a" "$b"
"$vexcli" block-decode "$work/b.lz" "$work/out"; cmp "$work/out" "$work/data"
