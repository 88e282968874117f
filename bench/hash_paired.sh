#!/bin/sh
# fs_hash of a cached 1 GiB file, two builds and the peers in one run: BEFORE and AFTER are
# build folders (each with qvcall and tests/qv_loopback_bridge). The command line through
# qvcall first, then the checksums window in the page (ui/dev/tools_bench.mjs) with the two
# builds taking turns. Scratch file in $BENCH_DIR (default $TMPDIR/qv-bench-hash), removed.
# Usage: bench/hash_paired.sh BEFORE AFTER [RUNS]
set -eu
B=$(cd "$1" && pwd); A=$(cd "$2" && pwd); RUNS=${3:-5}
W=${BENCH_DIR:-${TMPDIR:-/tmp}/qv-bench-hash}
rm -rf "$W"; mkdir -p "$W"; trap 'rm -rf "$W"' EXIT
head -c 1073741824 /dev/urandom > "$W/big"
P=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps([c for c in sys.argv[1].split("/") if c]))' "$W/big")
hyperfine -N --warmup 1 --runs "$RUNS" \
  -n before "$B/qvcall fs_hash '{\"drive\":\"C\",\"path\":$P,\"op\":1}'" \
  -n after "$A/qvcall fs_hash '{\"drive\":\"C\",\"path\":$P,\"op\":1}'" \
  -n sha256sum "sha256sum $W/big" \
  -n 'openssl md5 (the slowest digest alone)' "openssl dgst -md5 $W/big"
rm -f "$W/big"
cd "$(dirname "$0")/../ui"
QV_BEFORE_BUILD="$B" node dev/tools_bench.mjs "$A" "$RUNS" checksums
