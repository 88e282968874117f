#!/usr/bin/env bash
# The own-format archive commands through qvcall against vexcli on the creation
# benchmark's tree, and a cover picture against ImageMagick.
# Usage: bench/archive_cmds.sh [BUILD_DIR] [TREE] [RUNS]   (default tree: /usr/include, 3 runs)
set -euo pipefail
build=$(readlink -f "${1:-build}")
tree=$(readlink -f "${2:-/usr/include}")
runs=${3:-3}
qvcall=$build/qvcall
vexcli=$build/vexcli
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A location as the page sends it: drive C and the path's components.
loc() { /usr/bin/python3 -c 'import json,sys; print(json.dumps([c for c in sys.argv[1].split("/") if c]))' "$1"; }
mean() { /usr/bin/python3 -c 'import json,sys; print("%.3f" % json.load(open(sys.argv[1]))["results"][0]["mean"])' "$1"; }
# hyperfine's mean of one command, prepared by a clean-up command.
hf() {
  local prep=$1 cmd=$2 out=$work/hf.json
  hyperfine -N --style none --runs "$runs" --prepare "$prep" --export-json "$out" "$cmd" > /dev/null 2>&1 ||
    hyperfine --style none --runs "$runs" --prepare "$prep" --export-json "$out" "$cmd" > /dev/null
  mean "$out"
}
ratio() { echo "scale=3; $1 / $2" | bc -l; }

echo "tree: $tree ($(du -sb "$tree" | cut -f1) bytes, $(find "$tree" -type f | wc -l) files), $(nproc) threads, $runs runs"
echo "| task | qvcall command | vexcli / peer | time ratio |"
echo "|---|---|---|---|"

"$vexcli" create "$work/ref.vex" "$tree" --level 5 > /dev/null
create_json="{\"drive\":\"C\",\"path\":$(loc "$work/q.vex"),\"sources\":[{\"drive\":\"C\",\"path\":$(loc "$tree")}],\"level\":5}"
a=$(hf "rm -f $work/q.vex" "$qvcall vex_create '$create_json'")
b=$(hf "rm -f $work/c.vex" "$vexcli create $work/c.vex $tree --level 5")
echo "| create, level 5 | $a s | $b s | $(ratio "$a" "$b") |"

extract_json="{\"drive\":\"C\",\"path\":$(loc "$work/ref.vex"),\"dd\":\"C\",\"dp\":$(loc "$work/x1"),\"strip\":\"\",\"overwrite\":\"rename\"}"
a=$(hf "rm -rf $work/x1" "$qvcall vex_extract '$extract_json'")
b=$(hf "rm -rf $work/x2" "$vexcli extract $work/ref.vex $work/x2")
echo "| extract | $a s | $b s | $(ratio "$a" "$b") |"

index_json="{\"drive\":\"C\",\"path\":$(loc "$work/ref.vex")}"
a=$(hf "true" "$qvcall vex_index '$index_json'")
b=$(hf "true" "$vexcli test $work/ref.vex")
echo "| index vs test | $a s | $b s | $(ratio "$a" "$b") |"

# The cover: a 6000 × 4000 JPEG made square, against convert's Lanczos resize and crop.
convert -seed 3 -size 1500x1000 plasma:fractal -resize 6000x4000! -quality 92 "$work/photo.jpg"
echo tiny > "$work/tiny.txt"
cover_json="{\"drive\":\"C\",\"path\":$(loc "$work/cov.vex"),\"sources\":[{\"drive\":\"C\",\"path\":$(loc "$work/tiny.txt")}],\"level\":1,\"cover\":{\"drive\":\"C\",\"path\":$(loc "$work/photo.jpg")}}"
a=$(hf "rm -f $work/cov.vex" "$qvcall vex_create '$cover_json'")
b=$(hf "rm -f $work/im.jpg" "convert $work/photo.jpg -filter Lanczos -resize 1536x1024 -crop 1024x1024+256+0 -quality 90 $work/im.jpg")
echo "| cover of a 6000 x 4000 JPEG (whole vex_create) vs convert | $a s | $b s | $(ratio "$a" "$b") |"
