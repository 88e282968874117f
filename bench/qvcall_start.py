#!/usr/bin/python3
# Where qvcall's own start goes: `qvcall sz_find` beside an empty main built twice, once with the
# C library only and once linked against every library qvcall names (so loading the same 62), all
# taken in turns, each marking main's entry as QVCALL_MARKS asks of qvcall.
#   bench/qvcall_start.py QVCALL... [--rounds N]
# Prints, per program, the medians of its wall time, the time up to main, the time after its
# last mark, its minor page faults and its CPU time.
import os, statistics, subprocess, sys, tempfile, time

argv = sys.argv[1:]
rounds = 30
if "--rounds" in argv:
    i = argv.index("--rounds"); rounds = int(argv[i + 1]); del argv[i:i + 2]
qvcalls = [os.path.abspath(q) for q in argv] or sys.exit("usage: bench/qvcall_start.py QVCALL... [--rounds N]")
tmp = tempfile.mkdtemp(prefix="qvstart")
src = os.path.join(tmp, "empty.c")
with open(src, "w") as f:
    f.write(r'''#include <stdio.h>
#include <stdlib.h>
#include <time.h>
int main(void) {
  struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t);
  long long n = (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
  const char* p = getenv("QVCALL_MARKS");
  FILE* o = p ? fopen(p, "a") : NULL;
  if (o) { fprintf(o, "main=%lld call=%lld answer=%lld written=%lld\n", n, n, n, n); fclose(o); }
  return 0;
}
''')
needed = [l.split("[")[1].split("]")[0] for l in subprocess.run(["readelf", "-d", qvcalls[0]], capture_output=True,
          text=True, check=True).stdout.splitlines() if "(NEEDED)" in l and not l.strip().endswith("[libc.so.6]")]
empty_c, empty_all = os.path.join(tmp, "empty_c"), os.path.join(tmp, "empty_libs")
subprocess.run(["gcc", "-O2", "-o", empty_c, src], check=True)
subprocess.run(["gcc", "-O2", "-fPIE", "-pie", "-o", empty_all, src, "-Wl,--no-as-needed"] + [f"-l:{n}" for n in needed],
               check=True)

marks = os.path.join(tmp, "marks")
env = dict(os.environ, QVCALL_MARKS=marks)
progs = [("empty main, C library only", [empty_c]),
         (f"empty main, {len(needed)} direct libraries as qvcall", [empty_all])] + \
        [(f"{q} sz_find", [q, "sz_find"]) for q in qvcalls]
res = {name: [] for name, _ in progs}
for r in range(rounds + 1):  # round 0 is the warm-up
    for name, cmd in progs:
        open(marks, "w").close()
        t0 = time.monotonic_ns()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        _, status, ru = os.wait4(p.pid, 0)
        t1 = time.monotonic_ns()
        p.returncode = os.waitstatus_to_exitcode(status)
        m = dict(x.split("=") for x in open(marks).read().split())
        if r:
            res[name].append(((t1 - t0) / 1e6, (int(m["main"]) - t0) / 1e6 if m else None,
                              (t1 - int(m["written"])) / 1e6 if m else None, ru.ru_minflt, (ru.ru_utime + ru.ru_stime) * 1e3))
for name, v in res.items():
    md = lambda k: statistics.median(x[k] for x in v)
    parts = f"to main {md(1):.1f} ms, after {md(2):.1f} ms" if v[0][1] is not None else "no marks"
    print(f"{name}: wall {md(0):.1f} ms, {parts}, faults {md(3):.0f}, CPU {md(4):.1f} ms ({len(v)} runs)")
for f in os.listdir(tmp): os.unlink(os.path.join(tmp, f))
os.rmdir(tmp)
