#!/usr/bin/env bash
# Testing ZIP files: vexcli test against unzip -tq, time (best of three) and peak memory.
# Two archives: 70,000 small Deflate entries, and one Deflate entry of 1 GiB (text).
# Usage: bench/vexarc_foreign_test.sh [BUILD_DIR] [ENTRIES] [MB]
set -euo pipefail
build=${1:-build}
entries=${2:-70000}
mb=${3:-1024}
vexcli=$(readlink -f "$build/vexcli")
work=${QV_BENCH_DIR:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${QV_BENCH_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
/usr/bin/python3 - "$work" "$entries" "$mb" <<'PY'
import glob, os, sys, zipfile, zlib
work, entries, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
text = b''.join(open(p, 'rb').read() for p in sorted(glob.glob('/usr/include/*.h')))
many = os.path.join(work, 'many.zip')
if not os.path.exists(many):
    with zipfile.ZipFile(many, 'w', zipfile.ZIP_DEFLATED) as z:
        for i in range(entries):
            at = (i * 7919) % (len(text) - 20000)
            z.writestr('d%03d/f%06d.txt' % (i % 500, i), text[at:at + 200 + (i * 37) % 8000])
big = os.path.join(work, 'big.zip')
if not os.path.exists(big):
    with zipfile.ZipFile(big, 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        with z.open('big.txt', 'w', force_zip64=True) as f:
            left, at = mb << 20, 0
            while left:
                piece = text[at:at + min(left, 1 << 20)]
                if not piece:
                    at = 0
                    continue
                f.write(piece)
                left -= len(piece)
                at += len(piece)
PY
# Best wall time of three runs and the peak resident memory, from /usr/bin/time.
measure() {
  local best=999999 peak=0 t m
  for _ in 1 2 3; do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" > /dev/null
    read -r t m < "$work/time"
    best=$(echo "if ($t < $best) $t else $best" | bc)
    [ "$m" -gt "$peak" ] && peak=$m
  done
  echo "$best $peak"
}
echo "| archive | vexcli test | unzip -tq | time ratio |"
echo "|---|---|---|---|"
for a in many big; do
  read -r vt vm < <(measure "$vexcli" test "$work/$a.zip")
  read -r ut um < <(measure unzip -tq "$work/$a.zip")
  printf '| %s (%s bytes) | %.2f s, %d MiB peak | %.2f s, %d MiB peak | %.3f |\n' "$a.zip" \
    "$(stat -c %s "$work/$a.zip")" "$vt" $((vm / 1024)) "$ut" $((um / 1024)) "$(echo "$vt / $ut" | bc -l)"
done
