#!/usr/bin/env bash
# Extracting a Deflate ZIP against unzip -q and a TAR against tar -x, through vexcli.
# Usage: bench/vexarc_foreign.sh [BUILD_DIR] [MB]   (MB of input data; 1024 for the 1 GiB figure)
set -euo pipefail
# What only the benchmarks need (hyperfine, xdotool) is installed here, not by the tests.
bash "$(dirname "$0")/../scripts/deps.sh" bench
build=${1:-build}
mb=${2:-1024}
vexcli=$(readlink -f "$build/vexcli")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
# Mixed content: text (headers) and incompressible bytes, in files of 1 to 8 MiB.
find /usr/include -type f -name '*.h' -print0 | sort -z | xargs -0 cat > "$work/text" || true
i=0; total=0
while [ $total -lt $((mb << 20)) ]; do
  n=$(( (i % 8 + 1) << 20 ))
  if [ $((i % 3)) -eq 0 ]; then head -c $n /dev/urandom > "$work/src/f$i.bin"; else
    { tail -c +$(( (i * 7919) % 50000000 + 1 )) "$work/text" | head -c $n > "$work/src/f$i.txt"; } || true; fi
  total=$((total + n)); i=$((i + 1))
done
(cd "$work/src" && zip -q -r -6 ../a.zip . && tar cf ../a.tar .)
best() { local b=999999 s e d; for _ in 1 2 3; do rm -rf "$work/out"; mkdir "$work/out"; s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N);
  d=$(echo "$e - $s" | bc); b=$(echo "if ($d < $b) $d else $b" | bc); done; echo "$b"; }
za=$(best "$vexcli" extract "$work/a.zip" "$work/out")
zb=$(best unzip -q "$work/a.zip" -d "$work/out")
ta=$(best "$vexcli" extract "$work/a.tar" "$work/out")
tb=$(best tar -xf "$work/a.tar" -C "$work/out")
echo "input: $total bytes in $i files; best of 3"
echo "| task | vexcli | peer | ratio |"
echo "|---|---|---|---|"
printf '| extract Deflate ZIP (%s MiB) | %.2f s | unzip -q %.2f s | %.3f |\n' "$mb" "$za" "$zb" "$(echo "$za/$zb" | bc -l)"
printf '| extract TAR (%s MiB) | %.2f s | tar -x %.2f s | %.3f |\n' "$mb" "$ta" "$tb" "$(echo "$ta/$tb" | bc -l)"
