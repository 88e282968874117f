#!/usr/bin/env bash
# Builds one libFuzzer target with clang (address and undefined-behaviour checks) against
# the archive library's sources, then runs it briefly. Usage: fuzz.sh TARGET_fuzz.cpp BUILD_DIR [SECONDS]
set -euo pipefail
src=$(readlink -f "$1")
out=$2/fuzz
secs=${3:-${QV_FUZZ_SECONDS:-10}}
top=$(cd "$(dirname "$0")/.." && pwd)
name=$(basename "$src" .cpp)
mkdir -p "$out/obj" "$out/corpus-$name"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$top/vexarc/include" -I"$top/vexarc/src" -I"$top/vexarc" $(pkg-config --cflags libzstd liblzma libargon2 libsodium))
objs=()
# The library's sources, compiled once per build folder (and again when a source is newer);
# targets run in parallel under CTest, so they take turns compiling.
exec 9>"$out/obj.lock"
flock 9
while IFS= read -r f; do
  o="$out/obj/$(echo "${f#$top/}" | tr / _).o"
  # Headers are shared, so any newer header makes every object stale.
  if [ ! -f "$o" ] || [ "$f" -nt "$o" ] || [ -n "$(find "$top/vexarc" -name '*.hpp' -newer "$o" -print -quit)" ]; then clang++ "${flags[@]}" -c "$f" -o "$o"; fi
  objs+=("$o")
done < <(find "$top/vexarc/src" "$top/vexarc/redeflux" -name '*.cpp' ! -name '*_test.cpp' ! -name '*_fuzz.cpp' ! -name '*_bench.cpp' | sort)
flock -u 9
clang++ "${flags[@]}" -fsanitize=fuzzer "$src" "${objs[@]}" -o "$out/$name" \
  $(pkg-config --libs libzstd liblzma libargon2 libsodium) -lz -lfmt -lpthread
seeds=()
[ -d "$(dirname "$src")/fuzz_seeds/$name" ] && seeds=("$(dirname "$src")/fuzz_seeds/$name")
exec "$out/$name" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=1 "$out/corpus-$name" "${seeds[@]}"
