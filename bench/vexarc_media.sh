#!/usr/bin/env bash
# Media filters on a generated folder of sound and pictures (about 200 MB): vexcli at the
# top level against itself without media filters and against 7zz -mx=9 (which delta-filters
# WAV itself), and the fast levels against tar | zstd.
# Usage: bench/vexarc_media.sh [BUILD_DIR] [WORK_DIR]   (the generated folder is kept in WORK_DIR when given)
set -euo pipefail
bash "$(dirname "$0")/../scripts/deps.sh" bench
build=${1:-build}
vexcli=$(readlink -f "$build/vexcli")
if [ -n "${2:-}" ]; then work=$2; mkdir -p "$work"; else work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
src=$work/media
if [ ! -f "$src/.done" ]; then
  rm -rf "$src"; mkdir -p "$src/sound" "$src/speech" "$src/pictures"
  n=0
  for bits in 8 16 24; do
    for ch in 1 2 6; do
      n=$((n + 1))
      sox -n -r 44100 -b "$bits" -c "$ch" "$src/sound/tone-$bits-$ch.wav" synth 40 sine 220-880 sine 331 pinknoise vol 0.4 remix - fade 0.5 40 0.5 2>/dev/null || \
        sox -n -r 44100 -b "$bits" -c "$ch" "$src/sound/tone-$bits-$ch.wav" synth 40 sine 220-880 vol 0.5
      sox -n -r 48000 -b "$bits" -c "$ch" "$src/sound/chord-$bits-$ch.aiff" synth 25 pluck C4 pluck E4 pluck G4 vol 0.5 2>/dev/null || true
    done
  done
  text="The archive keeps every file exactly as it was. Sound and pictures are stored in a form that compresses better, and come back bit for bit."
  for v in en en-us de fr; do
    for r in 120 170; do
      espeak-ng -v "$v" -s "$r" -w "$src/speech/s-$v-$r.wav" "$text $text $text $text $text $text"
    done
  done
  for i in 1 2 3 4; do
    convert -size 1600x1000 -seed "$i" plasma:fractal -blur 0x1 -type truecolor "BMP3:$src/pictures/plasma-$i.bmp"
  done
  convert -size 1800x1200 gradient:navy-orange -alpha set -define bmp3:alpha=true "BMP3:$src/pictures/gradient32.bmp"
  convert -size 2000x1500 -seed 7 plasma:fractal -blur 0x2 -type palette -compress none "BMP3:$src/pictures/palette8.bmp"
  touch "$src/.done"
fi
t() { local s e; s=$(date +%s.%N); "$@" > /dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
sz() { stat -c %s "$1"; }
echo "folder: $(du -sb --exclude=.done "$src" | cut -f1) bytes, $(find "$src" -type f ! -name .done | wc -l) files, $(nproc) threads"
cd "$work"
echo "| task | vexcli | peer | size ratio | time ratio |"
echo "|---|---|---|---|---|"
rm -f a.vex off.vex a.7z
a=$(t "$vexcli" create a.vex media --level 9)
b=$(t "$vexcli" create off.vex media --level 9 --media-filters off)
printf '| top level vs --media-filters off | %.1f s, %s B | %.1f s, %s B | %.3f | %.3f |\n' "$a" "$(sz a.vex)" "$b" "$(sz off.vex)" \
  "$(echo "$(sz a.vex)/$(sz off.vex)" | bc -l)" "$(echo "$a/$b" | bc -l)"
c=$(t 7zz a -t7z -mx=9 -mmt=on a.7z media -xr'!.done')
printf '| top level vs 7zz -mx=9 create | %.1f s, %s B | %.1f s, %s B | %.3f | %.3f |\n' "$a" "$(sz a.vex)" "$c" "$(sz a.7z)" \
  "$(echo "$(sz a.vex)/$(sz a.7z)" | bc -l)" "$(echo "$a/$c" | bc -l)"
rm -rf x1 && a=$(t "$vexcli" extract a.vex x1)
printf '| top level extract | %.1f s | | | |\n' "$a"
diff -r -x .done media x1/media > /dev/null && echo "(extracted folder identical)"
for pair in "1 1" "2 3" "3 9" "4 15"; do
  set -- $pair
  rm -f "l$1.vex" "l$1.tzst"
  a=$(t "$vexcli" create "l$1.vex" media --level "$1")
  if [ "$2" -lt 15 ]; then b=$(t sh -c "tar cf - media | zstd -q -T0 -$2 > l$1.tzst")
  else b=$(t sh -c "tar cf - media | zstd -q -T0 -$2 --long=27 > l$1.tzst"); fi
  printf '| level %s vs tar, zstd -T0 -%s | %.1f s, %s B | %.1f s, %s B | %.3f | %.3f |\n' "$1" "$2" "$a" "$(sz "l$1.vex")" \
    "$b" "$(sz "l$1.tzst")" "$(echo "$(sz "l$1.vex")/$(sz "l$1.tzst")" | bc -l)" "$(echo "$a/$b" | bc -l)"
done
