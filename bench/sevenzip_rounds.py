#!/usr/bin/python3
# The three goals of the 7-Zip commands in one run, the sides taken in turn round after round so
# a slow spell of a shared machine falls on all of them, with qvcall's own start told apart:
#   bench/sevenzip_rounds.py BUILD_DIR WORK_DIR [ROUNDS]
# WORK_DIR holds many.7z, big.7z and z.zip as `RUN=0 bench/sevenzip.sh BUILD_DIR WORK_DIR` makes
# them. BEFORE=/path/to/an/older/qvcall adds its sides; OUT=FILE keeps every run as JSON lines.
#
# Each round times, per qvcall build, `qvcall sz_find` (a synchronous command that does next to
# nothing: the whole process is qvcall's start and end), then sz_list against `7zz l -slt`,
# sz_read without a limit against `7zz e -so … > /dev/null` and zip_extract of the 1 GiB entry
# against `unzip -p z.zip big1g > out`; sz_read also against the same 7zz run with its output
# kept in a memory file and let go, as the command must hold the item. qvcall is run with
# QVCALL_MARKS, so a build that writes the marks also tells, in the same process, its start (from
# before it was started to the call handed to the router) and its end (from the answer written
# out to the process reaped); for a build without them only the sz_find of the same round stands
# for its start. Every side is
# started straight by this script (no shell), its output opened here before the clock starts.
import json, os, statistics, struct, subprocess, sys, tempfile, time, zipfile

build, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 8
for f in ("many.7z", "big.7z", "z.zip"):
    if not os.path.isfile(os.path.join(work, f)):
        sys.exit(f"no {work}/{f}: run RUN=0 bench/sevenzip.sh {sys.argv[1]} {work} first")

def comps(p): return [c for c in p.split("/") if c]
z = zipfile.ZipFile(os.path.join(work, "z.zip")); info = z.getinfo("big1g")
with open(os.path.join(work, "z.zip"), "rb") as f:
    f.seek(info.header_offset); h = f.read(30)
    n, e = struct.unpack("<HH", h[26:30]); offset = info.header_offset + 30 + n + e
out_bin = os.path.join(work, "out.bin")
args = {
    "sz_list": {"drive": "C", "path": comps(f"{work}/many.7z")},
    "sz_read": {"drive": "C", "path": comps(f"{work}/big.7z"), "item": "big.txt"},
    "zip_extract": {"drive": "C", "path": comps(f"{work}/z.zip"), "offset": offset, "csize": info.compress_size,
                    "method": 8, "dd": "C", "dp": comps(out_bin), "mtime": 0, "op": 1, "progress": "__CHANNEL__:1"},
}
refs = {
    "sz_list": (["/usr/bin/7zz", "l", "-slt", f"{work}/many.7z"], None),
    "sz_read": (["/usr/bin/7zz", "e", "-so", f"{work}/big.7z", "big.txt"], None),
    "zip_extract": (["/usr/bin/unzip", "-p", f"{work}/z.zip", "big1g"], out_bin),
}
ref_names = {"sz_list": "7zz l -slt", "sz_read": "7zz e -so", "zip_extract": "unzip -p"}
builds = ([("before", os.environ["BEFORE"])] if os.environ.get("BEFORE") else []) + [("after", f"{build}/qvcall")]

marks_file = tempfile.NamedTemporaryFile(prefix="qvmarks", delete=False).name
env = dict(os.environ, QVCALL_MARKS=marks_file)

def run(argv, out_path=None, marks=False, kept=False):
    """One run: wall time, user and system time in seconds, and the marks' start and end parts.
    kept: the output goes into a memory file made here and let go once the process has ended,
    both inside the time, as sz_read holds an item and frees it."""
    if out_path and os.path.exists(out_path): os.unlink(out_path)  # neither side frees the last one's pages
    open(marks_file, "w").close()
    out = None if kept else open(out_path, "wb") if out_path else open(os.devnull, "wb")
    err = open(os.devnull, "wb")
    t0 = time.monotonic_ns()
    if kept: out = os.fdopen(os.memfd_create("kept", os.MFD_CLOEXEC), "wb")
    p = subprocess.Popen(argv, stdout=out, stderr=err, env=env)
    _, status, ru = os.wait4(p.pid, 0)
    if kept: out.close()
    t1 = time.monotonic_ns()
    p.returncode = os.waitstatus_to_exitcode(status)
    out.close(); err.close()
    if p.returncode != 0: sys.exit(f"failed ({p.returncode}): {argv}")
    r = {"wall": (t1 - t0) / 1e9, "user": ru.ru_utime, "sys": ru.ru_stime, "faults": ru.ru_minflt}
    line = open(marks_file).read().split()
    if marks and line:
        m = {k: int(v) for k, v in (x.split("=") for x in line)}
        r["pre"] = (m["main"] - t0) / 1e9       # exec, the libraries, their initialisers
        r["prep"] = (m["call"] - m["main"]) / 1e9  # main's own work before the call
        r["end"] = (t1 - m["written"]) / 1e9     # static destructors, the address space torn down
        r["start"] = r["pre"] + r["prep"] + r["end"]
    return r

rows = []  # (round, goal, side, result)
def qv(path, cmd): return [path, cmd, json.dumps(args[cmd])] if cmd in args else [path, cmd]
for rnd in range(rounds + 1):  # round 0 is the warm-up
    order = builds if rnd % 2 == 0 else builds[::-1]
    for name, path in order:
        rows.append((rnd, "start", name, run([path, "sz_find"], marks=True)))
    for goal in ("sz_list", "sz_read", "zip_extract"):
        sides = [(name, qv(path, goal), out_bin if goal == "zip_extract" else None, True) for name, path in builds]
        sides.append(("ref", refs[goal][0], refs[goal][1], False))
        if goal == "sz_read": sides.append(("kept", refs[goal][0], None, False))
        for name, argv, out_path, marks in (sides if rnd % 2 == 0 else sides[::-1]):
            rows.append((rnd, goal, name, run(argv, out_path, marks, kept=name == "kept")))
    print(f"round {rnd} done", file=sys.stderr, flush=True)
os.unlink(marks_file)
if os.path.exists(out_bin): os.unlink(out_bin)
if os.environ.get("OUT"):
    with open(os.environ["OUT"], "w") as f:
        for rnd, goal, side, r in rows: f.write(json.dumps({"round": rnd, "goal": goal, "side": side, **r}) + "\n")

rows = [x for x in rows if x[0] > 0]
get = {(rnd, goal, side): r for rnd, goal, side, r in rows}
med = statistics.median
def ms(x): return f"{x * 1000:.0f} ms" if x < 1 else f"{x:.3f} s"
names = [n for n, _ in builds]

# qvcall's own start, per build: the whole sz_find, and where the marks tell it, its parts.
print("qvcall's own start (medians):")
for n in names:
    s = [get[(r, "start", n)] for r in range(1, rounds + 1)]
    line = f"  {n:6} sz_find {ms(med(x['wall'] for x in s))} (faults {med(x['faults'] for x in s):.0f})"
    if "start" in s[0]:
        line += f"; in the commands' own runs: " + ", ".join(
            f"{g} {ms(med(get[(r, g, n)]['start'] for r in range(1, rounds + 1)))}" for g in args)
        line += f"; sz_find's parts: before main {ms(med(x['pre'] for x in s))}, main before the call " \
                f"{ms(med(x['prep'] for x in s))}, after the answer {ms(med(x['end'] for x in s))}"
    print(line)

# Per round: each command, the start taken off it (its own marks where there are any, else the
# sz_find of the same round and build), the reference, and both ratios.
def own_start(r, goal, n):
    x = get[(r, goal, n)]
    return x["start"] if "start" in x else get[(r, "start", n)]["wall"]
print("\nper round: side wall (start) | ref | ratio with start / without")
for goal in args:
    print(f"{goal} against {ref_names[goal]}:")
    for r in range(1, rounds + 1):
        ref = get[(r, goal, "ref")]["wall"]
        parts = [f"round {r}:"]
        for n in names:
            w, s = get[(r, goal, n)]["wall"], own_start(r, goal, n)
            parts.append(f"{n} {ms(w)} ({ms(s)}) {w / ref:.3f}x / {(w - s) / ref:.3f}x")
        parts.append(f"ref {ms(ref)}")
        if (r, goal, "kept") in get: parts.append(f"ref kept {ms(get[(r, goal, 'kept')]['wall'])}")
        print("  " + "  ".join(parts))

print("\n| goal | side | median | qvcall's start (median) | reference median | ratio of medians, with / without the start "
      "| per-round ratio (median), with / without | user, system (mean) |")
print("|---|---|---|---|---|---|---|---|")
for goal in args:
    refw = [get[(r, goal, "ref")]["wall"] for r in range(1, rounds + 1)]
    for n in names:
        v = [get[(r, goal, n)] for r in range(1, rounds + 1)]
        w = [x["wall"] for x in v]
        st = [own_start(r, goal, n) for r in range(1, rounds + 1)]
        with_ = med(a / b for a, b in zip(w, refw)); without = med((a - s) / b for a, s, b in zip(w, st, refw))
        kind = "marks" if "start" in v[0] else "sz_find"
        print(f"| `{goal}` | {n} | {ms(med(w))} | {ms(med(st))} ({kind}) | {ms(med(refw))} | "
              f"{med(w) / med(refw):.3f}× / {(med(w) - med(st)) / med(refw):.3f}× | {with_:.3f}× / {without:.3f}× | "
              f"{statistics.mean(x['user'] for x in v):.2f} s, {statistics.mean(x['sys'] for x in v):.2f} s |")
    rv = [get[(r, goal, "ref")] for r in range(1, rounds + 1)]
    print(f"| `{goal}` | {ref_names[goal]} | {ms(med(refw))} | | | | | "
          f"{statistics.mean(x['user'] for x in rv):.2f} s, {statistics.mean(x['sys'] for x in rv):.2f} s |")
    if (1, goal, "kept") in get:
        kv = [get[(r, goal, "kept")] for r in range(1, rounds + 1)]
        kw = [x["wall"] for x in kv]
        print(f"| `{goal}` | {ref_names[goal]} into a memory file, let go | {ms(med(kw))} | | {ms(med(refw))} | "
              f"{med(kw) / med(refw):.3f}× | {med(a / b for a, b in zip(kw, refw)):.3f}× | "
              f"{statistics.mean(x['user'] for x in kv):.2f} s, {statistics.mean(x['sys'] for x in kv):.2f} s |")
        for n in names:
            w = [get[(r, goal, n)]["wall"] for r in range(1, rounds + 1)]
            st = [own_start(r, goal, n) for r in range(1, rounds + 1)]
            print(f"| `{goal}` | {n} against the memory file's run | | | {ms(med(kw))} | "
                  f"{med(w) / med(kw):.3f}× / {(med(w) - med(st)) / med(kw):.3f}× | "
                  f"{med(a / b for a, b in zip(w, kw)):.3f}× / {med((a - t) / b for a, t, b in zip(w, st, kw)):.3f}× | |")
