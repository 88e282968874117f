#!/bin/sh
# Benchmarks of local file access and split/combine against the system's own tools.
# Usage: bench/fs_access.sh [BUILD_DIR] [SECTION...]   SECTION: list, hash, split (default: all)
# BENCH_DIR picks the scratch folder; the split section needs ~7 GiB there.
# Prints hyperfine tables; each figure in BENCHMARKS.md comes from one run of this script.
set -eu
# What only the benchmarks need (hyperfine, xdotool) is installed here, not by the tests.
bash "$(dirname "$0")/../scripts/deps.sh" bench
BUILD=${1:-build}
[ $# -gt 0 ] && shift
SECTIONS=${*:-list hash split}
want() { case " $SECTIONS " in *" $1 "*) return 0 ;; esac; return 1; }
QV=$(cd "$BUILD" && pwd)/qvcall
W=${BENCH_DIR:-${TMPDIR:-/tmp}/qv-bench-fsaccess}
PY=/usr/bin/python3
rm -rf "$W"
mkdir -p "$W"
trap 'rm -rf "$W"' EXIT
comps() { $PY -c 'import json,sys; print(json.dumps([c for c in sys.argv[1].split("/") if c]))' "$1"; }

if want list; then
echo "== fs_list of a folder of 200,000 entries"
mkdir "$W/many"
$PY - "$W/many" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(200000):
    fd = os.open(os.path.join(d, "entry-%06d.dat" % i), os.O_CREAT | os.O_WRONLY, 0o644)
    if i % 7 == 0:
        os.write(fd, b"x" * (i % 5000))
    os.close(fd)
PY
MANY=$(comps "$W/many")
hyperfine -N --warmup 2 --runs 10 \
  -n fs_list "$QV fs_list '{\"drive\":\"C\",\"path\":$MANY}'" \
  -n find "find $W/many -maxdepth 1 -printf '%f %s %T@\n'"
rm -rf "$W/many"
fi

if want hash; then
echo "== fs_hash of a cached 1 GiB file"
head -c 1073741824 /dev/urandom > "$W/big"
cat "$W/big" > /dev/null
BIG=$(comps "$W/big")
hyperfine -N --warmup 1 --runs 5 \
  -n fs_hash "$QV fs_hash '{\"drive\":\"C\",\"path\":$BIG,\"op\":1}'" \
  -n sha256sum "sha256sum $W/big"
rm -f "$W/big"
fi

if want split; then
echo "== fs_split of 2 GiB into 100 MiB parts, and fs_combine"
head -c 2147483648 /dev/urandom > "$W/src"
mkdir "$W/parts" "$W/ref" "$W/back"
SRC=$(comps "$W/src"); PARTS=$(comps "$W/parts"); BACK=$(comps "$W/back")
# Outputs are removed before each run: on a VM, writing into freshly allocated page-cache
# pages costs far more than into pages just freed, so each side starts from the same state.
hyperfine --warmup 1 --runs 5 --prepare "rm -f $W/parts/*" --prepare "rm -f $W/ref/*" --prepare "rm -f $W/ref/*" \
  -n fs_split "$QV fs_split '{\"fd\":\"C\",\"fp\":$SRC,\"td\":\"C\",\"tp\":$PARTS,\"part\":104857600,\"overwrite\":true,\"op\":1,\"progress\":\"__CHANNEL__:1\"}' 2>/dev/null" \
  -n split "split -b 100M -d -a 3 --numeric-suffixes=1 $W/src $W/ref/src." \
  -n 'split+sync' "split -b 100M -d -a 3 --numeric-suffixes=1 $W/src $W/ref/src. && sync -f $W/ref"
# The parts of the last fs_split run, with their CRC file, so the combine is checked.
FIRST=$(comps "$W/parts/src.001")
hyperfine --warmup 1 --runs 5 --prepare "rm -f $W/back/*" \
  -n fs_combine "$QV fs_combine '{\"fd\":\"C\",\"fp\":$FIRST,\"td\":\"C\",\"tp\":$BACK,\"overwrite\":true,\"op\":1,\"progress\":\"__CHANNEL__:1\"}' 2>/dev/null" \
  -n cat "cat $W/parts/src.0* > $W/back/cat.out" \
  -n 'cat+sync' "cat $W/parts/src.0* > $W/back/cat.out && sync -f $W/back"
fi
