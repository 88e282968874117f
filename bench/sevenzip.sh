#!/usr/bin/env bash
# sz_list, sz_read and zip_extract through qvcall against the programs they wrap.
#   bench/sevenzip.sh BUILD_DIR [WORK_DIR]
# WORK_DIR (default: a temporary folder, removed afterwards) holds the fixtures.
# BEFORE=/path/to/an/older/qvcall adds its rows to the same hyperfine runs, for a paired
# before/after reading; ZIP=0 leaves out zip_extract, which no 7-Zip change touches; RUN=0
# only makes the fixtures (for bench/sevenzip_rounds.py).
set -euo pipefail
build=$(cd "$1" && pwd)
work=${2:-}
if [ -z "$work" ]; then work=$(mktemp -d); trap 'rm -rf "$work"' EXIT; fi
mkdir -p "$work" && cd "$work"
qv="$build/qvcall"
comps() { /usr/bin/python3 -c 'import json,sys; print(json.dumps([c for c in sys.argv[1].split("/") if c]))' "$1"; }

# 50,000 small entries in one .7z.
if [ ! -f many.7z ]; then
  mkdir -p many && /usr/bin/python3 - <<'PY'
import os
for i in range(50000):
    d = f"many/d{i // 500:03d}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i:05d}.txt", "w") as f: f.write(str(i))
PY
  /usr/bin/7zz a -t7z -mx=1 -bso0 -bsp0 many.7z ./many >/dev/null
fi
# One 512 MiB item that compresses as text does.
if [ ! -f big.7z ]; then
  /usr/bin/python3 -c '
import random
r = random.Random(1); words = [("%x" % r.getrandbits(40)) for _ in range(5000)]
with open("big.txt", "w") as f:
    n = 0
    while n < 512 << 20:
        line = " ".join(r.choice(words) for _ in range(12)) + "\n"; f.write(line); n += len(line)
'
  truncate -s $((512 << 20)) big.txt
  /usr/bin/7zz a -t7z -mx=1 -bso0 -bsp0 big.7z big.txt >/dev/null
fi
# One 1 GiB Deflate entry, made only when it is measured.
zip_too=${ZIP:-1}
if [ "$zip_too" != 0 ] && [ ! -f z.zip ]; then
  cat big.txt big.txt > big1g && zip -q -1 z.zip big1g && rm big1g
fi
[ "${RUN:-1}" = 0 ] && exit 0
off=0 csize=0
[ "$zip_too" != 0 ] && offset=$(/usr/bin/python3 -c '
import struct, zipfile
z = zipfile.ZipFile("z.zip"); i = z.getinfo("big1g")
with open("z.zip", "rb") as f:
    f.seek(i.header_offset); h = f.read(30)
    n, e = struct.unpack("<HH", h[26:30]); print(i.header_offset + 30 + n + e, i.compress_size)')
[ "$zip_too" != 0 ] && read -r off csize <<<"$offset"

m=$(comps "$work/many.7z"); b=$(comps "$work/big.7z"); z=$(comps "$work/z.zip"); o=$(comps "$work/out.bin")
sides=("$qv")
if [ -n "${BEFORE:-}" ]; then sides=("$BEFORE" "$qv"); fi
finds=(); lists=(); reads=()
for q in "${sides[@]}"; do
  finds+=("$q sz_find")
  lists+=("$q sz_list '{\"drive\":\"C\",\"path\":$m}'")
  reads+=("$q sz_read '{\"drive\":\"C\",\"path\":$b,\"item\":\"big.txt\"}' > /dev/null")
done
hyperfine -w 1 -r 5 -N "${finds[@]}" "${lists[@]}" "/usr/bin/7zz l -slt $work/many.7z" || true
hyperfine -w 1 -r 3 "${reads[@]}" "/usr/bin/7zz e -so $work/big.7z big.txt > /dev/null"
[ "$zip_too" = 0 ] && exit 0
hyperfine -w 1 -r 3 \
  "$qv zip_extract '{\"drive\":\"C\",\"path\":$z,\"offset\":$off,\"csize\":$csize,\"method\":8,\"dd\":\"C\",\"dp\":$o,\"mtime\":0,\"op\":1,\"progress\":\"__CHANNEL__:1\"}' 2>/dev/null" \
  "unzip -p $work/z.zip big1g > $work/out.bin"
