#!/usr/bin/env bash
# fs_remove_many (permanent, counting phase included) of a tree of 100,000 files
# against rm -rf, in one hyperfine run. The tree is 100 folders of 1,000 empty files,
# rebuilt before every run from a template by cp -a.
# Usage: bench/fs_remove_many.sh [BUILD_DIR] [FILES]   (BENCH_DIR picks the folder, default /tmp)
set -euo pipefail
# What only the benchmarks need (hyperfine, xdotool) is installed here, not by the tests.
bash "$(dirname "$0")/../scripts/deps.sh" bench
build=$(cd "${1:-build}" && pwd)
files=${2:-100000}
work=$(mktemp -d "${BENCH_DIR:-/tmp}/qv-bench-rm-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/template"
/usr/bin/python3 - "$work/template" "$files" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2])
per = 1000
for d in range((total + per - 1) // per):
    folder = os.path.join(root, f"d{d:03}")
    os.mkdir(folder)
    for i in range(min(per, total - d * per)):
        open(os.path.join(folder, f"file-{i:04}.txt"), "wb").close()
PY
args=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps({"drive":"C","path":[c for c in sys.argv[1].split("/") if c],
  "names":["tree"],"trash":False,"op":1,"progress":"__CHANNEL__:1"}))' "$work")
prepare="rm -rf '$work/tree'; cp -a '$work/template' '$work/tree'; sync"

hyperfine --warmup 1 --runs "${RUNS:-10}" --prepare "$prepare" \
  --export-markdown "$work/result.md" \
  -n "fs_remove_many" "'$build/qvcall' fs_remove_many '$args' 2>/dev/null" \
  -n "rm -rf" "rm -rf '$work/tree'"
cat "$work/result.md"
