#!/usr/bin/env bash
# sz_read of bench/sevenzip.sh's 512 MiB item against `7zz e -so … > /dev/null`, the sides
# taken in turn round after round, so a slow spell of a shared machine falls on all of them.
#   bench/sz_read_rounds.sh BUILD_DIR WORK_DIR [ROUNDS]
# WORK_DIR holds big.7z as bench/sevenzip.sh makes it. BEFORE=/path/to/an/older/qvcall adds
# its side. Prints each side's median and mean wall time and its mean user and system time.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)
rounds=${3:-8}
[ -f "$work/big.7z" ] || { echo "no $work/big.7z: run bench/sevenzip.sh BUILD_DIR $work first" >&2; exit 1; }
b=$(/usr/bin/python3 -c 'import json,sys; print(json.dumps([c for c in sys.argv[1].split("/") if c]))' "$work/big.7z")
args="{\"drive\":\"C\",\"path\":$b,\"item\":\"big.txt\"}"
names=(); cmds=()
if [ -n "${BEFORE:-}" ]; then names+=(before); cmds+=("$BEFORE sz_read '$args'"); fi
names+=(after 7zz); cmds+=("$build/qvcall sz_read '$args'" "/usr/bin/7zz e -so $work/big.7z big.txt")
out=$(mktemp); trap 'rm -f "$out"' EXIT
for ((r = 0; r <= rounds; r++)); do
  for i in "${!cmds[@]}"; do
    t=$( { /usr/bin/time -f '%e %U %S' bash -c "${cmds[$i]} > /dev/null 2>&1"; } 2>&1 | tail -1)
    # Round 0 is the warm-up.
    [ "$r" -gt 0 ] && echo "${names[$i]} $r $t" >> "$out"
  done
done
/usr/bin/python3 - "$out" <<'PY'
import statistics, sys
rows, by_round = {}, {}
for line in open(sys.argv[1]):
    n, r, e, u, s = line.split(); rows.setdefault(n, []).append((float(e), float(u), float(s)))
    by_round.setdefault(r, {})[n] = float(e)
ref = statistics.median(e for e, _, _ in rows["7zz"])
for n, v in rows.items():
    w = [e for e, _, _ in v]
    # The ratio within each round, where both sides met the same spell of the machine.
    per = statistics.median(t[n] / t["7zz"] for t in by_round.values())
    print(f"{n:7} median {statistics.median(w):.3f} s  mean {statistics.mean(w):.3f} s ± {statistics.stdev(w):.3f}"
          f"  user {statistics.mean(u for _, u, _ in v):.2f} s  sys {statistics.mean(s for _, _, s in v):.2f} s"
          f"  median ratio to 7zz {statistics.median(w) / ref:.2f}x, per round {per:.2f}x  ({len(w)} runs)")
PY
