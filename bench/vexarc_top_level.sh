#!/usr/bin/env bash
# The top level (`vexcli create --level 9`) against `7zz a -t7z -mx=9 -mmt=on` on /usr/include
# and on a generated mixed tree (program libraries, documentation with its gzip files, headers,
# JPEG photos, WAV and BMP files, ZIP and gzip archives, random bytes, many small files): size
# and time, the two sides taken in turns.
# Usage: bench/vexarc_top_level.sh [BUILD_DIR] [WORK_DIR] [ROUNDS] [TREE...]
#   WORK_DIR keeps the generated tree between runs; the trees default to /usr/include and it.
set -euo pipefail
bash "$(dirname "$0")/../scripts/deps.sh" bench
build=${1:-build}
vexcli=$(readlink -f "$build/vexcli")
if [ -n "${2:-}" ]; then work=$(readlink -f "$2"); mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
rounds=${3:-1}
shift $(( $# < 3 ? $# : 3 ))
mixed=$work/mixed
if [ ! -f "$work/mixed.done" ]; then
  rm -rf "$mixed"; mkdir -p "$mixed"/{bin,docs,src,photos,media,archives,random,small}
  for l in libgtk-3.so.0 libavcodec.so.59 libicudata.so.72 libx265.so.199; do
    f=$(ls /usr/lib/x86_64-linux-gnu/$l* 2>/dev/null | head -1) && [ -n "$f" ] && cp -L "$f" "$mixed/bin/"
  done
  (cd /usr/share/doc && find . -type f | LC_ALL=C sort | sed -n 1,3000p | tar cf - -T - | tar xf - -C "$mixed/docs")
  cp -r /usr/include/linux /usr/include/c++ "$mixed/src/" 2>/dev/null || true
  for i in 1 2 3 4 5 6; do
    convert -size 2400x1600 -seed "$i" plasma:fractal -quality 90 "$mixed/photos/photo-$i.jpg"
  done
  for b in 16 24; do
    sox -n -r 44100 -b "$b" -c 2 "$mixed/media/tone-$b.wav" synth 30 sine 220-660 sine 440 vol 0.4 2>/dev/null
  done
  espeak-ng -w "$mixed/media/speech.wav" "A mixed tree of files for the top level, read aloud a few times over. A mixed tree of files for the top level, read aloud a few times over."
  convert -size 1600x1000 -seed 9 plasma:fractal -blur 0x1 -type truecolor "BMP3:$mixed/media/picture.bmp"
  /usr/bin/python3 - "$mixed" <<'EOF'
import gzip, io, json, os, random, sys, zipfile
root = sys.argv[1]
rnd = random.Random(1)
with open(os.path.join(root, 'random', 'noise.bin'), 'wb') as f:
    f.write(rnd.randbytes(16 << 20))
with zipfile.ZipFile(os.path.join(root, 'archives', 'headers.zip'), 'w', zipfile.ZIP_DEFLATED) as z:
    for d, _, names in sorted(os.walk('/usr/include/linux')):
        for n in sorted(names)[:400]:
            z.write(os.path.join(d, n), os.path.relpath(os.path.join(d, n), '/usr/include'))
text = open('/usr/include/stdio.h', 'rb').read() * 200
with gzip.GzipFile(os.path.join(root, 'archives', 'stdio.h.gz'), 'wb', mtime=0) as g:
    g.write(text)
words = ['alpha', 'beta', 'gamma', 'delta', 'file', 'folder', 'panel', 'copy', 'move', 'size', 'date', 'name']
for i in range(3000):
    rec = {'id': i, 'name': ' '.join(rnd.choice(words) for _ in range(4)), 'size': rnd.randrange(1 << 30),
           'tags': [rnd.choice(words) for _ in range(rnd.randrange(6))]}
    with open(os.path.join(root, 'small', 'item-%04d.json' % i), 'w') as f:
        json.dump(rec, f, indent=1)
EOF
  touch "$work/mixed.done"
fi
[ $# -gt 0 ] || set -- /usr/include "$mixed"
t() { local s e; s=$(date +%s.%N); "$@" > /dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
sz() { stat -c %s "$1"; }
echo "$(nproc --all) processors, $(nproc) allowed ($(taskset -pc $$ | sed 's/.*: //')), $rounds round(s), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| tree | vexcli --level 9 | 7zz -mx=9 -mmt=on | size ratio | time ratio |"
echo "|---|---|---|---|---|"
for tree in "$@"; do
  parent=$(dirname "$tree"); base=$(basename "$tree")
  desc="$tree ($(du -sb "$tree" | cut -f1) B, $(find "$tree" -type f | wc -l) files)"
  for r in $(seq "$rounds"); do
    rm -f "$work/top.vex" "$work/top.7z"
    a=$(t "$vexcli" create "$work/top.vex" "$tree" --level 9)
    b=$(t sh -c "cd '$parent' && 7zz a -t7z -mx=9 -mmt=on '$work/top.7z' '$base'")
    printf '| %s | %.1f s, %s B | %.1f s, %s B | %.3f | %.3f |\n' "$desc" "$a" "$(sz "$work/top.vex")" "$b" "$(sz "$work/top.7z")" \
      "$(echo "$(sz "$work/top.vex")/$(sz "$work/top.7z")" | bc -l)" "$(echo "$a/$b" | bc -l)"
  done
done
rm -f "$work/top.vex" "$work/top.7z"
