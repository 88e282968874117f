#!/bin/sh
# Benchmarks of the folder-size, tag, quick-search and index-search commands against
# the system tools that do the same work. Usage: bench/stores_search_bench.sh [BUILD_DIR]
# Needs hyperfine, sqlite3, GNU find/du, plocate (updatedb). Writes only below a
# temporary folder, which it removes; with QV_BENCH_DIR set, that folder is used and
# kept, and a tree already generated there is reused.
set -eu
# What only the benchmarks need (hyperfine, xdotool) is installed here, not by the tests.
bash "$(dirname "$0")/../scripts/deps.sh" bench
BUILD=$(cd "${1:-build}" && pwd)
QVCALL="$BUILD/qvcall"
if [ -n "${QV_BENCH_DIR:-}" ]; then
  WORK="$QV_BENCH_DIR"
  mkdir -p "$WORK"
else
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvbench-XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
fi
TREE="$WORK/tree"
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data"
export QUORVANTILE_SIZES_DB="$WORK/sizes.db" QUORVANTILE_TAGS_DB="$WORK/tags.db"
mkdir -p "$HOME"

# 200,000 files in 20 x 100 folders of 100 files each (plus the 2,020 folders).
[ -d "$TREE" ] || /usr/bin/python3 - "$TREE" <<'PY'
import os, sys
root = sys.argv[1]
for a in range(20):
    for b in range(100):
        d = os.path.join(root, "top%02d" % a, "sub%03d" % b)
        os.makedirs(d)
        for f in range(100):
            with open(os.path.join(d, "file%05d.%s" % (b * 100 + f, "txt" if f % 10 == 0 else "dat")), "w") as fh:
                fh.write("x" * (f % 7))
PY
# JSON path components of the tree (drive C is "/").
COMPS=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps([c for c in sys.argv[1].split("/") if c], separators=(",", ":")))' "$TREE")

echo "## fs_du of 200,000 files against du -sb"
hyperfine -N --output=pipe --warmup 2 --runs 10 \
  "du -sb $TREE" \
  "$QVCALL fs_du '{\"drive\":\"C\",\"path\":$COMPS,\"op\":1,\"fresh\":true}'"

echo "## tags_move of a folder with 100,000 tagged files"
rm -f "$WORK/tags-pristine.db"
sqlite3 "$WORK/tags-pristine.db" "CREATE TABLE IF NOT EXISTS tags (path TEXT PRIMARY KEY, tags TEXT NOT NULL);
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
  INSERT INTO tags SELECT '/p/folder/file' || i, 'red' || char(10) || 'blue' FROM n;
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999)
  INSERT INTO tags SELECT '/other/file' || i, 'green' FROM n;"
hyperfine -N --warmup 1 --runs 10 --prepare "cp $WORK/tags-pristine.db $WORK/tags.db" \
  "$QVCALL tags_move '{\"from\":\"/p/folder\",\"to\":\"/q/moved\"}'"

echo "## fs_search of 202,020 entries against find -iname"
hyperfine -N --output=pipe --warmup 2 --runs 10 \
  "find $TREE -iname *77.DAT" \
  "$QVCALL fs_search '{\"drive\":\"C\",\"path\":$COMPS,\"pattern\":\"*77.DAT\",\"op\":2,\"progress\":\"__CHANNEL__:1\"}'"

echo "## index_search against the same plocate query"
/usr/bin/updatedb -o "$WORK/files.db" -U "$TREE" --require-visibility no --prunepaths '' --prunefs '' --prune-bind-mounts no
mkdir -p "$WORK/bin"
printf '#!/bin/sh\nexec /usr/bin/plocate -d %s "$@"\n' "$WORK/files.db" > "$WORK/bin/plocate"
chmod +x "$WORK/bin/plocate"
# The same query through the same wrapper that index_search finds on PATH; qvcall's own
# start (dynamic linking of the core) is measured by index_engine alone.
PATH="$WORK/bin:$PATH" hyperfine -N --output=pipe --warmup 3 --runs 30 \
  "$WORK/bin/plocate -i -0 -l 1600 -- $TREE/*.txt" \
  "$QVCALL index_engine '{}'" \
  "$QVCALL index_search '{\"drive\":\"C\",\"path\":$COMPS,\"pattern\":\"*.txt\",\"max\":500,\"op\":3}'"

echo "## index_search body against the bare locate query, in one process"
g++ -std=c++20 -O2 -I"$(dirname "$0")/.." "$(dirname "$0")/index_inprocess.cpp" -o "$WORK/index_inprocess" \
  "$BUILD/libqvcore.a" "$BUILD"/vexarc/*.a -lfmt -licuuc -licui18n -licudata -lsqlite3 -lre2 -lpthread \
  $(pkg-config --libs gio-2.0 libzstd liblzma) -lz -lcrypto
PATH="$WORK/bin:$PATH" "$WORK/index_inprocess" "$TREE" "*.txt" 30
