#!/usr/bin/env bash
# fs_copy of one large file (2 GiB by default) against cp --reflink=never, in one
# hyperfine run so the ratio comes from the same conditions. fs_copy flushes the copy to
# the disk at its end, so cp is measured twice: alone, and followed by `sync FILE`.
# Usage: bench/fs_copy.sh [BUILD_DIR] [SIZE_MIB]   (BENCH_DIR picks the folder, default /tmp)
set -euo pipefail
# What only the benchmarks need (hyperfine, xdotool) is installed here, not by the tests.
bash "$(dirname "$0")/../scripts/deps.sh" bench
build=$(cd "${1:-build}" && pwd)
size_mib=${2:-2048}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/qv-bench-copy-XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c "$((size_mib << 20))" /dev/urandom >"$work/src"
sync

json() {
  /usr/bin/python3 -c 'import json,sys; print(json.dumps({"fd":"C","fp":[c for c in sys.argv[1].split("/") if c],
    "td":"C","tp":[c for c in sys.argv[2].split("/") if c],"op":1,"progress":"__CHANNEL__:1"}))' "$1" "$2"
}
args=$(json "$work/src" "$work/dst")
# Each run starts from no target, no part, and nothing dirty in the page cache.
prepare="rm -f '$work'/dst '$work'/dst.tb-part-*; sync"

hyperfine --warmup 1 --runs "${RUNS:-5}" --prepare "$prepare" \
  --export-markdown "$work/result.md" \
  -n "fs_copy" "'$build/qvcall' fs_copy '$args' 2>/dev/null" \
  -n "cp --reflink=never + sync" "cp --reflink=never '$work/src' '$work/dst' && sync '$work/dst'" \
  -n "cp --reflink=never" "cp --reflink=never '$work/src' '$work/dst'"
cmp "$work/src" "$work/dst" >/dev/null || { echo "copies differ" >&2; exit 1; }
cat "$work/result.md"
