#!/bin/sh
# Measures the criteria search (through the real router, build/find_bench) against find,
# ripgrep, fdupes and jdupes on the same trees, in one hyperfine run each.
# usage: bench/find_bench.sh [BUILD_DIR] [WORK_DIR]
set -eu
# What only the benchmarks need (hyperfine, xdotool) is installed here, not by the tests.
bash "$(dirname "$0")/../scripts/deps.sh" bench
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
work=${2:-$(mktemp -d)}
qv=$build/find_bench
[ -d "$work/names" ] || /usr/bin/python3 "$here/find_trees.py" names "$work/names"
[ -d "$work/content" ] || /usr/bin/python3 "$here/find_trees.py" content "$work/content"
[ -d "$work/dupes" ] || /usr/bin/python3 "$here/find_trees.py" dupes "$work/dupes"
sync
comps() { /usr/bin/python3 -c 'import json,sys; print(json.dumps([p for p in sys.argv[1].split("/") if p]))' "$1"; }
call() { # tree criteria
  printf '{"roots":[{"drive":"C","path":%s,"label":"B"}],"criteria":%s,"op":1,"progress":"__CHANNEL__:1"}' "$(comps "$1")" "$2"
}
names=$(call "$work/names" '{"name":"*.txt"}')
content=$(call "$work/content" '{"text":"zanzibar"}')
dupes=$(call "$work/dupes" '{"dupes":{"contents":true}}')
hyperfine -N -w 2 -r 15 --export-json "$work/names.json" \
  -n fs_find "$qv '$names'" \
  -n 'find -iname' "find $work/names -iname '*.txt'" \
  -n 'find -iname -printf size,mtime' "find $work/names -iname '*.txt' -printf '%s %T@ %p\n'"
hyperfine -N -w 2 -r 15 --export-json "$work/content.json" \
  -n fs_find "$qv '$content'" \
  -n 'rg -j1 -F -i -l' "rg -j1 -F -i -l zanzibar $work/content"
hyperfine -N -w 1 -r 9 --export-json "$work/dupes.json" \
  -n fs_find "$qv '$dupes'" \
  -n 'fdupes -r' "fdupes -q -r $work/dupes" \
  -n 'jdupes -r' "jdupes -q -r $work/dupes"
# Medians, since the machine is shared: each command against the first (fs_find).
/usr/bin/python3 - "$work/names.json" "$work/content.json" "$work/dupes.json" <<'PY'
import json, sys
for path in sys.argv[1:]:
    res = json.load(open(path))['results']
    ours = res[0]['median']
    for r in res:
        print('%-34s median %8.1f ms  min %8.1f ms  fs_find/this %.2f' % (r['command'], r['median'] * 1e3, r['min'] * 1e3, ours / r['median']))
    print()
PY
