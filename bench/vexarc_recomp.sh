#!/usr/bin/env bash
# Archives of a generated folder of office-style ZIPs, PDFs and gzip files (top level): vexcli
# at level 9 with Deflate recompression, the same with --media-filters off, and 7zz -mx=9.
# Usage: bench/vexarc_recomp.sh [BUILD_DIR] [MB]   (default 300 MB of files)
set -euo pipefail
bash "$(dirname "$0")/../scripts/deps.sh" bench
build=${1:-build}
mb=${2:-300}
vexcli=$(readlink -f "$build/vexcli")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
# Text with a large vocabulary and numbers, like document XML and page content streams.
/usr/bin/python3 - "$work/src" "$mb" <<'PY'
import gzip, os, random, sys, zipfile, zlib
out, mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(5)
vocab = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 9))) for _ in range(4000)]
def text(n):
    parts, size = [], 0
    while size < n:
        w = vocab[int(rnd.random() ** 2 * len(vocab))]
        if rnd.random() < 0.1: w = '<w:t xml:space="preserve">' + w + '</w:t>'
        if rnd.random() < 0.05: w = str(rnd.randint(0, 99999))
        parts.append(w); size += len(w) + 1
    return ' '.join(parts).encode()[:n]
total, i = 0, 0
while total < mb * 1000000:
    kind = i % 3
    if kind == 0:
        p = os.path.join(out, 'doc%03d.docx' % i)
        with zipfile.ZipFile(p, 'w', zipfile.ZIP_DEFLATED, compresslevel=rnd.choice([6, 6, 9, 1])) as z:
            z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.openxmlformats')
            for k in range(rnd.randint(3, 8)):
                z.writestr('word/part%d.xml' % k, text(rnd.randint(20000, 900000)))
    elif kind == 1:
        p = os.path.join(out, 'paper%03d.pdf' % i)
        with open(p, 'wb') as f:
            f.write(b'%PDF-1.5\n')
            for k in range(rnd.randint(5, 40)):
                body = zlib.compress(text(rnd.randint(5000, 120000)), rnd.choice([6, 9]))
                f.write(b'%d 0 obj\n<< /Length %d /Filter /FlateDecode >>\nstream\r\n' % (k + 1, len(body)) + body + b'\nendstream\nendobj\n')
            f.write(b'trailer\n<< >>\n%%EOF\n')
    else:
        p = os.path.join(out, 'log%03d.txt.gz' % i)
        with open(p, 'wb') as f: f.write(gzip.compress(text(rnd.randint(200000, 3000000)), rnd.choice([6, 9])))
    total += os.path.getsize(p); i += 1
PY
t() { local s e; s=$(date +%s.%N); "$@" > /dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
sz() { stat -c %s "$1"; }
echo "folder: $(du -sb "$work/src" | cut -f1) bytes, $(ls "$work/src" | wc -l) files, $(nproc) threads"
cd "$work/src"
files=(*)
a=$(t "$vexcli" create "$work/r.vex" "${files[@]}" --level 9)
o=$(t "$vexcli" create "$work/o.vex" "${files[@]}" --level 9 --media-filters off)
b=$(t 7zz a -t7z -mx=9 -mmt=on "$work/a.7z" .)
echo "| create | size | time |"
echo "|---|---|---|"
printf '| vexcli --level 9 | %s B | %.1f s |\n' "$(sz "$work/r.vex")" "$a"
printf '| vexcli --level 9 --media-filters off | %s B | %.1f s |\n' "$(sz "$work/o.vex")" "$o"
printf '| 7zz a -t7z -mx=9 -mmt=on | %s B | %.1f s |\n' "$(sz "$work/a.7z")" "$b"
printf 'size vs 7zz %.3f, vs off %.3f; creation time vs 7zz %.3f\n' "$(echo "$(sz "$work/r.vex")/$(sz "$work/a.7z")" | bc -l)" \
  "$(echo "$(sz "$work/r.vex")/$(sz "$work/o.vex")" | bc -l)" "$(echo "$a/$b" | bc -l)"
x=$(t "$vexcli" extract "$work/r.vex" "$work/x1")
y=$(t 7zz x -o"$work/x2" "$work/a.7z")
diff -r "$work/src" "$work/x1" > /dev/null && echo "extracted tree equals the source"
printf 'extract: vexcli %.1f s, 7zz x %.1f s, ratio %.3f\n' "$x" "$y" "$(echo "$x/$y" | bc -l)"
