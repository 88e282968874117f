#!/bin/sh
# git_status and git_files against the git runs they stand for, on a 60,000-file
# repository with 300 modified and 300 untracked files.
# Usage: bench/git_status.sh [BUILD_DIR]   (BENCH_DIR picks the scratch folder)
# Prints hyperfine tables; each figure in BENCHMARKS.md comes from one run of this script.
# hyperfine's shell start is subtracted on every side; "qvcall start" is qvcall answering
# git_add with no names, which resolves the folder and starts no git.
set -eu
BUILD=${1:-build}
QV=$(cd "$BUILD" && pwd)/qvcall
W=${BENCH_DIR:-${TMPDIR:-/tmp}/qv-bench-git}
PY=/usr/bin/python3
rm -rf "$W"
mkdir -p "$W/home"
trap 'rm -rf "$W"' EXIT
# The same configuration for both sides: none of the machine's, a user for the commit.
export HOME="$W/home" GIT_CONFIG_NOSYSTEM=1
git config --global user.name Bench
git config --global user.email bench@example.invalid
R="$W/repo"
mkdir "$R"
$PY - "$R" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(600):
    folder = os.path.join(root, "dir%03d" % d)
    os.mkdir(folder)
    for f in range(100):
        with open(os.path.join(folder, "file%03d.txt" % f), "w") as fh:
            fh.write("line %d %d\n" % (d, f))
PY
git -C "$R" init -q -b main
git -C "$R" add -A
git -C "$R" commit -q -m files
# Past the index's own second, so no entry is racily clean; then the changes.
sleep 2
git -C "$R" update-index -q --refresh
$PY - "$R" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(300):
    with open(os.path.join(root, "dir%03d" % (i * 2), "file%03d.txt" % (i % 100)), "a") as fh:
        fh.write("changed\n")
    with open(os.path.join(root, "dir%03d" % (i * 2 + 1), "new%03d.txt" % i), "w") as fh:
        fh.write("new\n")
PY
sleep 2
git -C "$R" status > /dev/null
echo "files: $(git -C "$R" ls-files | wc -l) tracked, $(git -C "$R" status --porcelain=v1 | wc -l) changed or untracked"

LOC=$($PY -c 'import json,sys; print(json.dumps({"drive":"C","path":[c for c in sys.argv[1].split("/") if c]}))' "$R")
# 200 names of the top folder's view of dir000..dir199: each holds a change or a new file.
NAMES=$($PY -c 'import json,sys; print(json.dumps(["dir%03d" % i for i in range(200)]))')
FILES_ARGS=$($PY -c 'import json,sys; a=json.loads(sys.argv[1]); a["names"]=json.loads(sys.argv[2]); print(json.dumps(a))' "$LOC" "$NAMES")
ADD_ARGS=$($PY -c 'import json,sys; a=json.loads(sys.argv[1]); a["names"]=[]; print(json.dumps(a))' "$LOC")
"$QV" git_dir "$LOC"

hyperfine --warmup 3 --runs 30 \
  -n git_status "$QV git_status '$LOC' > /dev/null" \
  -n 'git status' "git -C $R status --porcelain=v1 -z --branch --untracked-files=normal > /dev/null" \
  -n git_files "$QV git_files '$FILES_ARGS' > /dev/null" \
  -n 'git rev-parse + git status' "git -C $R rev-parse --show-prefix > /dev/null && git -C $R status --porcelain=v1 -z --untracked-files=normal --ignored=traditional > /dev/null" \
  -n 'git config query' "git -C $R config -z --show-scope --name-only --get-regexp '^filter\\.' > /dev/null || true" \
  -n 'qvcall start' "$QV git_add '$ADD_ARGS' > /dev/null"
