#!/usr/bin/python3
# paired_runs.py N PREP_A CMD_A PREP_B CMD_B: the two sides in turns (one of each per round, N rounds after
# a warm-up), so a drift of a busy machine falls on both alike; medians and the per-round ratio.
import subprocess, sys, time, statistics
n = int(sys.argv[1]); pa, ca, pb, cb = sys.argv[2:6]
ta, tb = [], []
def one(prep, cmd):
    subprocess.run(prep, shell=True, check=False)
    t = time.perf_counter(); r = subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); d = time.perf_counter() - t
    if r.returncode != 0: print('FAILED', cmd, r.returncode)
    return d
one(pa, ca); one(pb, cb)
for i in range(n):
    if i % 2 == 0: ta.append(one(pa, ca)); tb.append(one(pb, cb))
    else: tb.append(one(pb, cb)); ta.append(one(pa, ca))
ma, mb = statistics.median(ta), statistics.median(tb)
print(f"A median {ma*1000:.1f} ms (min {min(ta)*1000:.1f}, max {max(ta)*1000:.1f})")
print(f"B median {mb*1000:.1f} ms (min {min(tb)*1000:.1f}, max {max(tb)*1000:.1f})")
print(f"ratio A/B {ma/mb:.3f}; per-round ratios median {statistics.median([a/b for a,b in zip(ta,tb)]):.3f}")
