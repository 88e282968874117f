#!/usr/bin/env bash
# PPMd coder speed on 100 MB of generated text against python3-ppmd's C coder at the same order
# and memory. Usage: bench/ppmd_bench.sh [MB] ; needs g++ and /usr/bin/python3 with python3-ppmd.
set -euo pipefail
# What only the benchmarks need (hyperfine, xdotool) is installed here, not by the tests.
bash "$(dirname "$0")/../scripts/deps.sh" bench
top=$(cd "$(dirname "$0")/.." && pwd)
mb=${1:-100}
work=$(mktemp -d "${TMPDIR:-/tmp}/ppmd-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -DNDEBUG -I"$top/vexarc/src" "$top/vexarc/src/ppmd/ppmd_bench.cpp" "$top/vexarc/src/ppmd/ppmd8.cpp" \
  -o "$work/ppmd_bench"
# Reproducible text: pseudo-words with a skewed frequency, sentences, numbers and paragraphs.
/usr/bin/python3 - "$work/text" "$mb" <<'PY'
import random, sys
rnd = random.Random(20261215)
syl = ['ka', 'to', 'ri', 'en', 'sa', 'mo', 'lu', 'de', 'an', 'ver', 'sch', 'tion', 'ing', 'al', 'or', 'est', 'qu', 'ph', 'th', 'ou']
words = [''.join(rnd.choice(syl) for _ in range(rnd.randint(1, 4))) for _ in range(6000)]
weights = [1.0 / (i + 1) for i in range(len(words))]
out, size, target = [], 0, int(sys.argv[2]) * 1000000
while size < target:
    n = rnd.randint(4, 24)
    s = ' '.join(rnd.choices(words, weights, k=n))
    if rnd.random() < 0.2: s += ' ' + str(rnd.randint(0, 99999))
    s = s[0].upper() + s[1:] + rnd.choice(['. ', '. ', ', ', '? ', '.\n\n'])
    out.append(s); size += len(s)
open(sys.argv[1], 'w').write(''.join(out)[:target])
PY
cat > "$work/theirs.py" <<'PY'
import io, sys, time, ppmd
data = open(sys.argv[1], 'rb').read(); order, mem = int(sys.argv[2]), int(sys.argv[3])
t0 = time.perf_counter()
b = io.BytesIO(); e = ppmd.Ppmd8Encoder(b, order, mem, 0); e.encode(data); e.flush(); e.close()
t1 = time.perf_counter()
coded = b.getvalue()
d = ppmd.Ppmd8Decoder(io.BytesIO(coded), order, mem, 0); back = d.decode(len(data))
t2 = time.perf_counter()
assert back == data
print(f"theirs order {order} memory {mem}: {len(data)} -> {len(coded)} bytes, encode {t1-t0:.2f} s ({len(data)/(t1-t0)/1e6:.1f} MB/s), decode {t2-t1:.2f} s ({len(data)/(t2-t1)/1e6:.1f} MB/s)")
PY
for cfg in "6 16777216" "8 67108864" "16 268435456"; do
  set -- $cfg
  "$work/ppmd_bench" "$work/text" "$1" "$2"
  /usr/bin/python3 "$work/theirs.py" "$work/text" "$1" "$2"
  # 7-Zip's own PPMd (ZIP method 98), one thread, as a second reference without a Python layer.
  if command -v 7zz > /dev/null; then
    rm -f "$work/t.zip"
    s=$(date +%s.%N); 7zz a -tzip -mm=PPMd -mo="$1" -mmem=$(( $2 >> 20 ))m -mmt=1 "$work/t.zip" "$work/text" > /dev/null
    m=$(date +%s.%N); 7zz t "$work/t.zip" > /dev/null; e=$(date +%s.%N)
    echo "7zz    order $1 memory $2: encode $(awk "BEGIN{printf \"%.2f\", $m - $s}") s, test (decode) $(awk "BEGIN{printf \"%.2f\", $e - $m}") s"
  fi
done
