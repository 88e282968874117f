"""F5 between a drive and a loopback SFTP server in the real executable under Xvfb
(WebKitWebDriver), up and back down, against `scp -r -q` of the same files to the same server
in the same run.

A throwaway sshd on 127.0.0.1 with key login; every start of the program gets fresh settings,
so it meets the server as new: Ctrl+F, Insert, the server form, the host-key question. The left
panel is the server's empty folder, the right one the local files; timed inside the page from
the F5 keydown to the job's report (the F5 form answered by Enter), the upload and then the
download of what arrived into another local folder. `scp -r -q` up and down of the same files
in the same round, the sides taken in turns (the order flips each round); both copies are
compared with `diff -r`.

- big: 2 x 256 MiB; small: 1,000 x 16 KiB.

With QV_BENCH_BEFORE=<another quorvantile executable> the page's side is also taken with it, in
turns with this build. QV_BENCH_MARKS and QV_BENCH_PERF as in copy_real_bench.py (perf samples
the application, its web processes and the server's processes during each transfer). To see
what a style costs, QV_BENCH_STYLE=CSS is added to the page after each start.

Usage (from the worktree, on the CPUs kept free, one measurement at a time):
  timeout 1800 flock /work/wt/bench.lock taskset -c 5-7 env QV_BUILD_DIR=build QV_TEST_TIMEOUT=1780 \
    shell/tests/run_under_xvfb.sh /usr/bin/python3 ui/dev/server_real_bench.py big|small [ROUNDS]
"""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "xvfb"))
sys.path.insert(0, HERE)
from copy_real_bench import ARM, SIDES, big_files, cpu_ticks, driver, median, tree  # noqa: E402
from pagewd import CLOCK_TICKS, press, type_text, wait_for  # noqa: E402
from sshd import start_sshd  # noqa: E402

HOME = os.environ["HOME"]
WORK = os.path.join(os.environ.get("QV_BENCH_DIR", HOME), "serverbench")
WHAT = sys.argv[1] if len(sys.argv) > 1 else "big"
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 1
USER = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()


def small_files(folder):
    os.makedirs(folder)
    data = bytes([3]) * 16384
    for i in range(1000):
        with open(os.path.join(folder, f"f{i:04d}.dat"), "wb") as f:
            f.write(data)
    return 1000


def fill(d, name, value):
    d.script("const el = document.querySelector(`.dialog [name=\"${arguments[0]}\"]`);"
             "el.value = arguments[1]; el.dispatchEvent(new Event('input', {bubbles: true}));", name, value)


def must(d, js, seconds, what):
    if not wait_for(d, js, seconds):
        raise RuntimeError(what)


def connect(d, port, key, folder):
    """The left panel on `folder` of the server, reached through Ctrl+F and a new entry."""
    press(d, "Control+f")
    must(d, "document.querySelector('.dialog .pick-list') !== null", 15, "Ctrl+F showed no server list")
    press(d, "Insert")
    must(d, "document.querySelector('.dialog [name=\"proto\"]') !== null", 15, "Insert showed no server form")
    for name, value in (("host", "127.0.0.1"), ("port", str(port)), ("user", USER), ("path", folder), ("keyFile", key)):
        fill(d, name, value)
    d.script("document.querySelector('.dialog .btn.primary').click();")
    must(d, "document.querySelector('.dialog')?.textContent?.includes('First connection')", 30, "no host-key question")
    press(d, "Enter")
    must(d, "document.querySelector('.panel.left .panel-path')?.textContent?.startsWith('sftp://')", 30,
         "the left panel did not reach the server")


def cd_right(d, folder):
    type_text(d, "cd " + folder)
    press(d, "Enter")
    must(d, "document.querySelector('.panel.right .panel-path').textContent === %s" % json.dumps("C:" + folder), 30,
         f"the right panel did not reach {folder}")


# The number of files the panel's status counts (the rows themselves are drawn only in view).
FILES = ("Number((document.querySelector('.panel.%s .panel-status').textContent.match(/^([^a-z]*) files/) || ['', ''])[1]"
         ".replace(/\\D/g, ''))")


# The page's calls by command while a transfer runs (QV_BENCH_COUNT=1).
COUNT = """
const real = window.fetch;
window.__calls = {};
window.fetch = function (url, init) {
  const name = decodeURIComponent(String(url).split('/ipc/')[1] || 'GET');
  window.__calls[name] = (window.__calls[name] || 0) + 1;
  return real.call(this, url, init).then((res) => {
    if (res.headers.get('x-qv-deliver')) window.__calls['(answers with deliveries)'] = (window.__calls['(answers with deliveries)'] || 0) + 1;
    return res;
  });
};
"""


def transfer(d, watch):
    """F5 on the active panel's marked files, answered by Enter; the page's time from the key to
    the report (ms), the report closed again."""
    d.script(ARM + "window.__calls = {};")
    before = cpu_ticks(d.proc.pid)
    for p in watch:
        for k, v in cpu_ticks(p).items():
            before["server/" + k] = before.get("server/" + k, 0) + v
    perf = None
    if os.environ.get("QV_BENCH_PERF"):
        pids = ",".join(str(p) for p in tree(d.proc.pid)[1:] + [q for p in watch for q in tree(p)])
        perf = subprocess.Popen(["perf", "record", "-q", "-F", "499", "-g", "-o",
                                 os.environ["QV_BENCH_PERF"] + f".{int(time.time() * 1000)}", "-p", pids],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
    press(d, "Control+a", "F5")
    must(d, "document.querySelector('.dialog') !== null", 30, "F5 asked nothing")
    press(d, "Enter")
    must(d, "window.__done !== null", 900, "the transfer did not end")
    ms = d.script("return window.__done - window.__f5;")
    after = cpu_ticks(d.proc.pid)
    for p in watch:
        for k, v in cpu_ticks(p).items():
            after["server/" + k] = after.get("server/" + k, 0) + v
    if perf:
        perf.send_signal(signal.SIGINT)
        perf.wait(60)
    spent = {k: v - before.get(k, 0) for k, v in after.items() if v - before.get(k, 0) >= 50}
    report = d.script("return (document.querySelector('.dialog') || {}).textContent || '';")
    if os.environ.get("QV_BENCH_COUNT"):
        print("    calls: " + json.dumps(d.script("return window.__calls;")), flush=True)
    press(d, "Enter")
    must(d, "document.querySelector('.dialog') === null", 30, "the report did not close")
    return ms, report.strip()[:80], spent


def via_page(app, n, sshd, srv, src, back, count):
    # Fresh settings for every start: the server is met as a new one each time.
    state = os.path.join(WORK, f"state-{n}")
    for sub in ("config", "data", "cache"):
        os.makedirs(os.path.join(state, sub))
    os.environ.update(XDG_CONFIG_HOME=os.path.join(state, "config"), XDG_DATA_HOME=os.path.join(state, "data"),
                      XDG_CACHE_HOME=os.path.join(state, "cache"))
    proc, port, key = sshd
    d = driver(app)
    try:
        if os.environ.get("QV_BENCH_STYLE"):
            d.script("const s = document.createElement('style'); s.textContent = arguments[0];"
                     " document.head.append(s);", os.environ["QV_BENCH_STYLE"])
        if os.environ.get("QV_BENCH_COUNT"):
            d.script(COUNT)
        connect(d, port, key, srv)
        press(d, "Tab")
        cd_right(d, src)
        must(d, f"{FILES % 'right'} === {count}", 30, "the source is not listed")
        subprocess.run(["sync"], check=True)
        up = transfer(d, [proc.pid])
        cd_right(d, back)
        press(d, "Tab", "Control+r")
        must(d, f"{FILES % 'left'} === {count}", 30, "the server's folder does not show what went up")
        subprocess.run(["sync"], check=True)
        down = transfer(d, [proc.pid])
        return up, down
    finally:
        d.quit()
        shutil.rmtree(state, ignore_errors=True)


def server_cpu(pid):
    """CPU time (ms) of sshd: its live processes, and the ended ones it has reaped."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(cpu_ticks(pid).values()) + (int(fields[13]) + int(fields[14])) * 1000 / CLOCK_TICKS


def scp(sshd, src, srv, back):
    proc, port, key = sshd
    args = ["scp", "-r", "-q", "-P", str(port), "-i", key, "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null"]
    out = []
    for way, command in (("up", args + [src, f"{USER}@127.0.0.1:{srv}"]),
                         ("down", args + [f"{USER}@127.0.0.1:{srv}", back])):
        subprocess.run(["sync"], check=True)
        server = server_cpu(proc.pid)
        mine = resource.getrusage(resource.RUSAGE_CHILDREN)
        t0 = time.monotonic()
        subprocess.run(command, check=True)
        out.append((time.monotonic() - t0) * 1000)
        # The connection's processes count once sshd has reaped them.
        time.sleep(0.3)
        server = server_cpu(proc.pid) - server
        now = resource.getrusage(resource.RUSAGE_CHILDREN)
        client = (now.ru_utime + now.ru_stime - mine.ru_utime - mine.ru_stime) * 1000
        print(f"    scp {way}: {out[-1]:,.0f} ms; CPU time: server/sshd {server:,.0f} ms, scp and ssh {client:,.0f} ms",
              flush=True)
    return tuple(out)


def run(name, make):
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    sshd = start_sshd(os.path.join(WORK, "sshd"))
    src = os.path.join(WORK, "src")
    count = make(src)
    rows = []
    n = 0
    try:
        for r in range(ROUNDS):
            sides = [("scp", None)] + SIDES
            got = {}
            for side, app in (sides if r % 2 == 0 else sides[::-1]):
                n += 1
                srv, back = os.path.join(WORK, f"srv-{side}"), os.path.join(WORK, f"back-{side}")
                os.makedirs(back)
                if side == "scp":
                    got[side] = scp(sshd, src, srv, back)
                    copies = (srv, os.path.join(back, os.path.basename(srv)))
                else:
                    os.makedirs(srv)
                    up, down = via_page(app, n, sshd, srv, src, back, count)
                    got[side] = (up[0], down[0])
                    for way, (ms, report, spent) in (("up", up), ("down", down)):
                        print(f"    {side} {way}: {ms:,.0f} ms ({report!r}); CPU time: "
                              + ", ".join(f"{k} {v:,.0f} ms" for k, v in sorted(spent.items(), key=lambda kv: -kv[1])),
                              flush=True)
                    copies = (srv, back)
                for c in copies:
                    subprocess.run(["diff", "-r", src, c], check=True)
                shutil.rmtree(srv)
                shutil.rmtree(back)
            s_up, s_down = got["scp"]
            for side, _ in SIDES:
                up, down = got[side]
                rows.append((r + 1, side, up, down, s_up, s_down))
                print(f"  round {r + 1} {side}: page {up:,.0f} + {down:,.0f} = {up + down:,.0f} ms, scp -r -q"
                      f" {s_up:,.0f} + {s_down:,.0f} = {s_up + s_down:,.0f} ms, {(up + down) / (s_up + s_down):.2f}x,"
                      f" {(up + down) / (2 * count):.2f} ms a file a way", flush=True)
    finally:
        sshd[0].terminate()
        sshd[0].wait()
    print(f"| case | round | build | through the page (up + down) | scp -r -q (up + down), same round | ratio"
          f" | a file a way (page; scp) |")
    print("|---|---|---|---|---|---|---|")
    for r, side, up, down, s_up, s_down in rows:
        print(f"| {name} | {r} | {side} | {up:,.0f} + {down:,.0f} = {up + down:,.0f} ms | {s_up:,.0f} + {s_down:,.0f}"
              f" = {s_up + s_down:,.0f} ms | {(up + down) / (s_up + s_down):.2f}x | {(up + down) / (2 * count):.2f} ms;"
              f" {(s_up + s_down) / (2 * count):.2f} ms |")
    for side, _ in SIDES:
        mine = [row for row in rows if row[1] == side]
        page = median([row[2] + row[3] for row in mine])
        peer = median([row[4] + row[5] for row in mine])
        ratio = median([(row[2] + row[3]) / (row[4] + row[5]) for row in mine])
        print(f"{side}: medians over {len(mine)} rounds: page {page:,.0f} ms (up {median([row[2] for row in mine]):,.0f},"
              f" down {median([row[3] for row in mine]):,.0f}), scp {peer:,.0f} ms, ratio {ratio:.2f}x,"
              f" {page / (2 * count):.2f} ms a file a way")
    shutil.rmtree(WORK, ignore_errors=True)


if WHAT == "big":
    run("2 x 256 MiB", lambda folder: big_files(folder, 2))
elif WHAT == "small":
    run("1,000 x 16 KiB", small_files)
else:
    raise SystemExit("big or small")
