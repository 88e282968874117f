"""F5 in the real executable under Xvfb (WebKitWebDriver) against `cp -a` of the same files in
the same run, and what one bare call through the web view's own scheme costs the page.

- calls: sequential calls timed inside the page in batches (the web view's clock has 1 ms
  steps), then the same calls 4 and 8 in flight; `fs_cancel` (answered on the main thread),
  `fs_stat` (the worker pool), a shell operation the shell refuses itself (no router), and a
  plain GET of a small page file through the same scheme.
- small / big: F5 of 5,000 x 4 KiB / 4 x 256 MiB from the left panel to the right one, timed
  inside the page from the F5 keydown to the job's report; `cp -a`, and `cp -a` then `sync`,
  of the same files just before, the sides taken in turns.

With QV_BENCH_BEFORE=<another quorvantile executable> each measurement is taken with it too,
the two builds in turns within one run. With QV_BENCH_MARKS=FILE the application runs with
QV_MARKS=1 and its standard error goes to FILE; with QV_BENCH_PERF=FILE `perf record` samples
the application and its web processes during each copy into FILE.

Usage (from the worktree, on the CPUs kept free, one measurement at a time):
  timeout 900 flock /work/wt/bench.lock taskset -c 5-7 env QV_BUILD_DIR=build QV_TEST_TIMEOUT=880 \
    shell/tests/run_under_xvfb.sh /usr/bin/python3 ui/dev/copy_real_bench.py calls|small|big [ROUNDS]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "xvfb"))
from pagewd import CLOCK_TICKS, press, type_text, wait_for, wd  # noqa: E402

BUILD = os.path.abspath(os.environ["QV_BUILD_DIR"])
HOME = os.environ["HOME"]
WORK = os.path.join(os.environ.get("QV_BENCH_DIR", HOME), "copybench")
WHAT = sys.argv[1] if len(sys.argv) > 1 else "calls"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 1

SIDES = [("after", os.path.join(BUILD, "quorvantile"))]
if os.environ.get("QV_BENCH_BEFORE"):
    SIDES.insert(0, ("before", os.path.abspath(os.environ["QV_BENCH_BEFORE"])))


def in_turns(r):
    """The builds of round r: the order flips each round, so neither build always goes first."""
    return SIDES if r % 2 == 0 else SIDES[::-1]


def driver(app):
    log = None
    if os.environ.get("QV_BENCH_MARKS"):
        os.environ["QV_MARKS"] = "1"
        log = open(os.environ["QV_BENCH_MARKS"], "a")
    d = wd.Driver(app, log=log)
    d.wait_for_bridge()
    wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 20)
    return d


def median(a):
    a = sorted(a)
    return (a[(len(a) - 1) // 2] + a[len(a) // 2]) / 2


# Per-call cost in ms: batches of calls one after another (median of the batch means), then
# `width` loops sharing the same number of calls.
CALLS = """
const B = window.__QUORVANTILE__, [kind, name, a, batches, per] = args;
const one = kind === 'get'
  ? async () => { const r = await fetch(name, {cache: 'no-store'}); await r.arrayBuffer(); }
  : async () => { try { await B.invoke(name, a); } catch (e) { if (kind !== 'refused') throw e; } };
for (let i = 0; i < 50; i++) await one();
const means = [];
for (let b = 0; b < batches; b++) {
  const t0 = performance.now();
  for (let i = 0; i < per; i++) await one();
  means.push((performance.now() - t0) / per);
}
means.sort((x, y) => x - y);
const wide = {};
for (const width of [4, 8]) {
  let left = batches * per;
  const t0 = performance.now();
  await Promise.all(Array.from({length: width}, async () => { while (left-- > 0) await one(); }));
  wide[width] = (performance.now() - t0) / (batches * per);
}
return [means[Math.floor(means.length / 2)], means[0], wide[4], wide[8]];
"""

CASES = [
    ("invoke", "fs_cancel", {"op": 1}, "`fs_cancel` (answered on the main thread)"),
    ("invoke", "fs_stat", {"drive": "C", "path": ["tmp"]}, "`fs_stat` (the worker pool)"),
    ("refused", "plugin:nope", {}, "a shell operation the shell refuses (no router)"),
    ("get", "/icon.svg", None, "GET of a small page file"),
]


def calls():
    rows = {}
    for r in range(ROUNDS):
        for side, app in in_turns(r):
            d = driver(app)
            try:
                for kind, name, a, label in CASES:
                    t0 = cpu_ticks(d.proc.pid)
                    got = d.run_async(CALLS, kind, name, a, 12, 25, timeout=300)
                    t1 = cpu_ticks(d.proc.pid)
                    # 50 warm-up calls, 12 batches of 25, then all of them again at 4 and at 8 in flight.
                    n = 50 + 3 * 12 * 25
                    cpu = [(t1.get(k, 0) - t0.get(k, 0)) / n for k in ("app/main", "WebKitWebProces")]
                    rows.setdefault((label, side), []).append(got + cpu)
                    print(f"  {side} {label}: one after another {got[0]:.2f} ms (best batch {got[1]:.2f}),"
                          f" 4 in flight {got[2]:.2f} ms, 8 in flight {got[3]:.2f} ms a call; CPU a call:"
                          f" the application's main thread {cpu[0]:.3f} ms, the web process {cpu[1]:.3f} ms", flush=True)
            finally:
                d.quit()
    print(f"| call | build | one after another (median of 12 batches of 25) | 4 in flight (a call) | 8 in flight (a call)"
          f" | CPU a call: main thread | CPU a call: web process |")
    print("|---|---|---|---|---|---|---|")
    for (label, side), got in rows.items():
        m = [median([g[i] for g in got]) for i in range(6)]
        print(f"| {label} | {side} | {m[0]:.2f} ms (best batch {m[1]:.2f}) | {m[2]:.2f} ms | {m[3]:.2f} ms"
              f" | {m[4]:.3f} ms | {m[5]:.3f} ms |")
    print(f"(medians over {ROUNDS} starts of each build, taken in turns)")


def small_files(folder):
    os.makedirs(folder)
    for i in range(5000):
        with open(os.path.join(folder, f"f{i:05d}.dat"), "wb") as f:
            f.write(bytes([i & 255]) * 4096)
    return 5000


def big_files(folder, count=4):
    os.makedirs(folder)
    for i in range(count):
        with open(os.path.join(folder, f"big{i}.bin"), "wb") as f:
            for m in range(256):
                f.write(bytes([(i * 7 + m) & 255]) * (1 << 20))
    return count


def timed(*commands):
    subprocess.run(["sync"], check=True)
    t0 = time.monotonic()
    for c in commands:
        subprocess.run(c, check=True)
    return (time.monotonic() - t0) * 1000


def panels_on(d, left, right):
    for side, folder in (("left", left), ("right", right)):
        if side == "right":
            press(d, "Tab")
        type_text(d, "cd " + folder)
        press(d, "Enter")
        if not wait_for(d, "document.querySelector('.panel.%s .panel-path').textContent === %s"
                        % (side, json.dumps("C:" + folder)), 30):
            raise RuntimeError(f"the {side} panel did not reach {folder}")
    press(d, "Tab")


# The report is the first dialog with a message that is neither the F5 form nor a question.
ARM = """
window.__f5 = null; window.__done = null; window.__form = null;
window.addEventListener('keydown', e => {
  if (e.key === 'F5' && window.__f5 === null) window.__f5 = performance.now();
  if (e.key === 'Enter' && window.__f5 !== null && window.__form === null)
    window.__form = document.querySelector('.dialog');
}, {capture: true});
new MutationObserver((_, obs) => {
  if (window.__form === null) return;
  const msg = document.querySelector('.dialog .msg');
  const dlg = msg && msg.closest('.dialog');
  if (dlg && dlg !== window.__form && !dlg.querySelector('.conflict')) {
    window.__done = performance.now(); obs.disconnect();
  }
}).observe(document.body, {childList: true, subtree: true, characterData: true});
"""


def tree(root):
    """The pids under `root` (the driver): the application and its web and network processes."""
    kids, out = {}, []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            kids.setdefault(ppid, []).append(int(pid))
    todo = [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out


def cpu_ticks(root):
    """CPU time (ms) by process name and, for the application, by thread name."""
    got = {}
    for pid in tree(root):
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
            with open(f"/proc/{pid}/comm") as f:
                proc = f.read().strip()
        except OSError:
            continue
        for tid in tasks:
            try:
                with open(f"/proc/{pid}/task/{tid}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat.rsplit(")", 1)[1].split()
            ms = (int(fields[11]) + int(fields[12])) * 1000 / CLOCK_TICKS
            key = proc if not proc.startswith("quorvantile") else "app/" + ("main" if tid == str(pid) else comm)
            got[key] = got.get(key, 0) + ms
    return got


def via_page(app, src, dst):
    d = driver(app)
    try:
        panels_on(d, src, dst)
        if not wait_for(d, "document.querySelectorAll('.panel.left .rows .row').length > 1", 30):
            raise RuntimeError("the source is not listed")
        d.script(ARM)
        before = cpu_ticks(d.proc.pid)
        perf = None
        if os.environ.get("QV_BENCH_PERF"):
            pids = ",".join(str(p) for p in tree(d.proc.pid)[1:])
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-o", os.environ["QV_BENCH_PERF"],
                                     "-p", pids], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        press(d, "Control+a", "F5")
        if not wait_for(d, "document.querySelector('.dialog') !== null", 30):
            raise RuntimeError("F5 asked nothing")
        press(d, "Enter")
        if not wait_for(d, "window.__done !== null", 600):
            raise RuntimeError("the copy did not end")
        ms = d.script("return window.__done - window.__f5;")
        after = cpu_ticks(d.proc.pid)
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait(60)
        spent = {k: v - before.get(k, 0) for k, v in after.items() if v - before.get(k, 0) >= 100}
        print("    CPU time during the copy: " + ", ".join(f"{k} {v:,.0f} ms" for k, v in sorted(spent.items(), key=lambda kv: -kv[1])), flush=True)
        report = d.script("return (document.querySelector('.dialog') || {}).textContent || '';")
        return ms, report
    finally:
        d.quit()


def copies(name, make):
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    src = os.path.join(WORK, "src")
    count = make(src)
    rows = []
    for r in range(ROUNDS):
        cp_dst, cps_dst = os.path.join(WORK, "cp"), os.path.join(WORK, "cps")
        cp = timed(["cp", "-a", src, cp_dst])
        cps = timed(["cp", "-a", src, cps_dst], ["sync"])
        shutil.rmtree(cp_dst)
        shutil.rmtree(cps_dst)
        for side, app in in_turns(r):
            dst = os.path.join(WORK, "page-" + side)
            os.makedirs(dst)
            subprocess.run(["sync"], check=True)
            ms, report = via_page(app, src, dst)
            subprocess.run(["diff", "-r", src, dst], check=True)
            shutil.rmtree(dst)
            rows.append((side, ms, cp, cps))
            print(f"  round {r + 1} {side}: F5 {ms:.0f} ms, cp -a {cp:.0f} ms, cp -a and sync {cps:.0f} ms"
                  f" ({report.strip()[:80]!r})", flush=True)
    print(f"| case | build | F5 through the page | `cp -a`, same run | `cp -a` and `sync` | figure |")
    print("|---|---|---|---|---|---|")
    for side, ms, cp, cps in rows:
        print(f"| {name} | {side} | {ms:,.0f} ms | {cp:,.0f} ms ({ms / cp:.2f}x) | {cps:,.0f} ms ({ms / cps:.2f}x)"
              f" | {ms / count:.2f} ms a file |")
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    if WHAT == "calls":
        calls()
    elif WHAT == "small":
        copies("5,000 x 4 KiB", small_files)
    elif WHAT == "big":
        copies("4 x 256 MiB", big_files)
    else:
        raise SystemExit("calls, small or big")
