"""Start-up, a 100,000-entry folder, memory and the first scroll of the real executable, without
a browser driver: the program runs with QV_MARKS=1 (the shell's time stamps, and the page's
report of each painted listing) under Xvfb with openbox, and an X screen poller
(build/screen_poll) grabs the screen every 10 ms as the cross-check.

Double Commander (Debian's doublecmd-gtk, `bash scripts/deps.sh bench`) runs in the same turns
as the peer, on the same screen under the same window manager, with both panels on the same
home folder (given on its command line) and its own configuration folder inside the temporary
tree (`--config-dir`). It has no marks, so only the screen poller times it: its names are
painted at the first grab from which each half of the screen stays within 5 % of the edges it
has at rest (it draws both lists with placeholder icons in one frame, then the files' own
icons and the free space, about 1 % of the edges, later; the time the screen came to rest is
given too). The same rule gives our screen figure beside the marks.

Each run restores the configuration saved after a first, unmeasured start of that program, so
every run starts alike. With several programs the runs are interleaved (A B A B ...).

Usage (from the worktree, after `cmake --build build --target quorvantile screen_poll`):
  QV_BUILD_DIR=build QV_TEST_TIMEOUT=900 shell/tests/run_under_xvfb.sh /usr/bin/python3 \
      bench/startup_bench.py RUNS [PROGRAM ...]
PROGRAM defaults to build/quorvantile; name another build (e.g. a copy of the one before a
change) to time both in turns. The peer comes last in every turn; QV_BENCH_PEER=0 leaves it
out. Pin the whole run to the CPUs kept for measurements (`taskset -c 5-7`) on a shared
machine. QV_BENCH_DUMP=FILE keeps every mark and screen line of every run.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

BUILD = os.path.abspath(os.environ.get("QV_BUILD_DIR", "build"))
POLLER = os.path.join(BUILD, "screen_poll")
HOME = os.environ["HOME"]
TMP = os.environ.get("QV_TEST_TMP", "/tmp")
XDG = [os.environ[k] for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME")]
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
PROGRAMS = [os.path.abspath(p) for p in sys.argv[2:]] or [os.path.join(BUILD, "quorvantile")]
PEER = "/usr/bin/doublecmd"
PEER_CONFIG = os.path.join(XDG[0], "doublecmd")
if os.environ.get("QV_BENCH_PEER", "1") != "0":
    if not os.path.exists(PEER):
        sys.exit(f"{PEER} is missing: bash scripts/deps.sh bench (or QV_BENCH_PEER=0)")
    PROGRAMS.append(PEER)
# Within this share of its edges at rest, a half of the screen counts as showing its names.
NAMES_SHARE = 0.05
BIG = "aaa-many"
BIG_COUNT = 100_000
MARK = re.compile(r"^qv-mark (\S+) (\S+) (\S+)$")


def make_fixture():
    """The home folder both panels open: 40 small files and the folder of 100,000 entries."""
    for i in range(40):
        with open(os.path.join(HOME, f"note-{i:02d}.txt"), "w") as f:
            f.write("x" * i)
    big = os.path.join(HOME, BIG)
    os.makedirs(big, exist_ok=True)
    for i in range(BIG_COUNT):
        # Mixed names, as a real big folder has: numbers, cases, extensions.
        open(os.path.join(big, f"{'File' if i % 3 else 'img'}_{i * 7919 % 100003:06d}.{('txt', 'jpg', 'log')[i % 3]}"), "w").close()


def xdo(*args):
    subprocess.run(["xdotool", *args], check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tree_pids(root):
    """The program and every process below it (the web and network processes)."""
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        kids.setdefault(ppid, []).append(int(d))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def memory(root):
    """RSS in MiB per kind of process: main, web, network, other; and the sum."""
    res = {"main": 0.0, "web": 0.0, "network": 0.0, "other": 0.0}
    pss = 0.0
    for p in tree_pids(root):
        try:
            # Shared libraries count once in the sum of PSS, in every process's RSS.
            with open(f"/proc/{p}/smaps_rollup") as f:
                pss += next(int(l.split()[1]) for l in f if l.startswith("Pss:")) / 1024
        except (OSError, StopIteration):
            pass
        try:
            with open(f"/proc/{p}/comm") as f:
                comm = f.read().strip()
            with open(f"/proc/{p}/status") as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024
        except (OSError, StopIteration):
            continue
        # /proc's comm holds 15 characters: "WebKitWebProces", "WebKitNetworkPr".
        kind = "main" if p == root else "web" if comm.startswith("WebKitWeb") else "network" if comm.startswith("WebKitNet") else "other"
        res[kind] += rss
    res["all"] = sum(res.values())
    res["pss"] = pss
    return res


class Run:
    """One start of a program with its marks and the screen poller's lines."""

    def __init__(self, program):
        self.marks = []  # (name, monotonic ms)
        self.screen = []  # (monotonic ms, bright per mille, left edges, right edges)
        self.poll = subprocess.Popen(["taskset", "-c", "3", POLLER, "30000", "10"], stdout=subprocess.PIPE, text=True)
        assert self.poll.stdout.readline().startswith("start")
        threading.Thread(target=self._read_poll, daemon=True).start()
        self.peer = program == PEER
        self.spawn = time.monotonic() * 1e3
        if self.peer:
            self.proc = subprocess.Popen([program, f"--config-dir={PEER_CONFIG}", HOME, HOME], cwd=HOME,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return
        env = dict(os.environ, QV_MARKS="1", QV_NO_PATH_LAUNCHER="1")
        self.proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read_marks, daemon=True).start()

    def _read_poll(self):
        for line in self.poll.stdout:
            t, b, l, r = line.split()
            self.screen.append((float(t), int(b), int(l), int(r)))

    def _read_marks(self):
        for line in self.proc.stderr:
            m = MARK.match(line.strip())
            if m:
                self.marks.append((m.group(1), float(m.group(3))))

    def wait_mark(self, pattern, since=0.0, timeout=15.0):
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for name, at in list(self.marks):
                if at >= since and rx.fullmatch(name):
                    return at
            time.sleep(0.005)
        return None

    def screen_settled(self, since, until, side):
        """The last change of one half of the screen in (since, until]: where it came to rest."""
        col = 2 if side == "left" else 3
        rows = [s for s in self.screen if since < s[0] <= until]
        if not rows:
            return None
        final = rows[-1][col]
        at = None
        for s in rows:
            if s[col] != final:
                at = None
            elif at is None:
                at = s[0]
        return at

    def screen_names(self, since, until, cols=(2, 3)):
        """The first grab from which both halves (or the ones in `cols`) stay near the edges they
        have at rest."""
        rows = [g for g in self.screen if since < g[0] <= until]
        if not rows:
            return None
        at = []
        for col in cols:
            final = rows[-1][col]
            if final < 1000:  # no text on that half at rest
                return None
            first = None
            for g in rows:
                if abs(g[col] - final) <= NAMES_SHARE * final:
                    if first is None:
                        first = g[0]
                else:
                    first = None
            at.append(first)
        return max(at)

    def wait_quiet(self, since, quiet=1500.0, least=0.0, timeout=20000.0):
        """Waits until the screen has not changed for `quiet` ms (and `least` ms have gone by
        since `since`); returns the time of its last change."""
        end = since + timeout
        while True:
            now = time.monotonic() * 1e3
            last = max([g[0] for g in self.screen if g[0] > since], default=since)
            if (now - last >= quiet and now - since >= least) or now > end:
                return last
            time.sleep(0.05)

    def close_gracefully(self):
        """Closes the peer the way a user does (Alt+X), so it writes its configuration."""
        wid = subprocess.run(["xdotool", "search", "--pid", str(self.proc.pid), "--onlyvisible", "--name", "Double Commander"],
                             capture_output=True, text=True).stdout.split()
        if wid:
            xdo("windowactivate", "--sync", wid[0], "key", "--clearmodifiers", "alt+x")
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self.stop()

    def screen_change(self, since, side, timeout=1000.0):
        col = 2 if side == "left" else 3
        before = [s for s in self.screen if s[0] <= since]
        ref = before[-1][col] if before else None
        for s in self.screen:
            if since < s[0] <= since + timeout and s[col] != ref:
                return s[0]
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.poll.send_signal(signal.SIGTERM)
        self.poll.wait()


def snapshot_path(i):
    return os.path.join(TMP, f"config-snapshot-{i}")


def save_config(i):
    dst = snapshot_path(i)
    shutil.rmtree(dst, ignore_errors=True)
    for n, d in enumerate(XDG):
        shutil.copytree(d, os.path.join(dst, str(n)), symlinks=True)


def restore_config(i):
    for n, d in enumerate(XDG):
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(os.path.join(snapshot_path(i), str(n)), d, symlinks=True)


def screen_at_rest(r, rest, out):
    """What the screen tells of a start up to `rest`, alike for ours and the peer: the names
    drawn, the window shown, the brightest grab, and the memory at rest."""
    names = r.screen_names(r.spawn, rest)
    if names:
        out["screen-names"] = names - r.spawn
    # The first grab that differs from the empty screen: the window (and its frame) shown.
    shown = next((g[0] for g in r.screen if g[0] > r.spawn and (g[2], g[3]) != (r.screen[0][2], r.screen[0][3])), None)
    if shown:
        out["screen-window"] = shown - r.spawn
    out["white"] = max((s[1] for s in r.screen if r.spawn < s[0] < rest), default=0)
    out["rss-rest"] = memory(r.proc.pid)


def peer_run(r):
    """The peer's start, its big folder and its scroll, timed by the screen alone."""
    out = {}
    settled = r.wait_quiet(r.spawn, least=4000)
    rest = time.monotonic() * 1e3
    out["screen-startup"] = settled - r.spawn
    screen_at_rest(r, rest, out)
    if "screen-names" in out:
        out["startup"] = out["screen-names"]
    # The cursor starts on "..": Down is the big folder (folders come first), Enter opens it.
    xdo("key", "Down")
    time.sleep(0.5)
    enter = time.monotonic() * 1e3
    before = [g[2] for g in r.screen if g[0] <= enter][-1]
    xdo("key", "Return")
    # It reads the folder before it draws anything of it: first wait for the left half to
    # change by more than the cursor's move, then for the screen to come to rest.
    end = time.monotonic() + 30
    while time.monotonic() < end and not any(g[0] > enter and abs(g[2] - before) > NAMES_SHARE * before for g in r.screen):
        time.sleep(0.02)
    changed = next((g[0] for g in r.screen if g[0] > enter and abs(g[2] - before) > NAMES_SHARE * before), None)
    if changed:
        r.wait_quiet(changed, quiet=3000, least=1500)
        names = r.screen_names(changed - 1, time.monotonic() * 1e3, cols=(2,))
        if names:
            out["screen-big"] = names - enter
    out["rss-big"] = memory(r.proc.pid)
    out["scroll"] = wheel_scrolls(r)
    return out


def wheel_scrolls(r):
    """The first scroll of the long list with the wheel, then later ones."""
    geo = subprocess.run(["xdotool", "getactivewindow", "getwindowgeometry", "--shell"], capture_output=True, text=True).stdout
    g = dict(l.split("=", 1) for l in geo.split() if "=" in l)
    x = int(g.get("X", 280)) + int(g.get("WIDTH", 1360)) // 4
    y = int(g.get("Y", 110)) + int(g.get("HEIGHT", 860)) // 2
    xdo("mousemove", str(x), str(y))
    time.sleep(0.5)
    scrolls = []
    for _ in range(6):
        t = time.monotonic() * 1e3
        xdo("click", "5")
        time.sleep(0.8)
        c = r.screen_change(t, "left", 800)
        scrolls.append(c - t if c else None)
    return scrolls


def dump_run(program, r):
    dump = os.environ.get("QV_BENCH_DUMP")
    if dump:
        with open(dump, "a") as f:
            f.write(f"# run of {program}, spawn {r.spawn:.1f}\n")
            for name, at in r.marks:
                f.write(f"mark {at - r.spawn:9.1f} {name}\n")
            for t, b, le, ri in r.screen:
                f.write(f"screen {t - r.spawn:9.1f} {b} {le} {ri}\n")


def one_run(program):
    r = Run(program)
    if r.peer:
        out = peer_run(r)
        r.stop()
        dump_run(program, r)
        return out
    out = {}
    left = r.wait_mark(r"page:listed:left:\d+")
    right = r.wait_mark(r"page:listed:right:\d+")
    first = {name: at for name, at in reversed(r.marks)}
    start = next((at for name, at in r.marks if name == "process-start"), r.spawn)
    for name in ("gtk-ready", "states-read", "data-manager", "context-created", "view-created", "page-requested", "first-answer"):
        if name in first:
            out[name] = first[name] - r.spawn
    if left and right:
        out["left"] = left - r.spawn
        out["right"] = right - r.spawn
        out["startup"] = max(left, right) - r.spawn
        out["from-kernel-start"] = max(left, right) - start
    # At rest: a second and a half after the later panel (the screen must have settled by then).
    rest = max(left or 0, right or 0, r.spawn + 4000) + 1500
    time.sleep(max(0.0, rest / 1e3 - time.monotonic()))
    settled = [r.screen_settled(r.spawn, rest, s) for s in ("left", "right")]
    if all(settled):
        out["screen-startup"] = max(settled) - r.spawn
    screen_at_rest(r, rest, out)

    # Down onto the big folder, then Enter into it.
    xdo("key", "Down")
    time.sleep(0.5)
    enter = time.monotonic() * 1e3
    xdo("key", "Return")
    painted = r.wait_mark(rf"page:listed:left:({BIG_COUNT}|{BIG_COUNT + 1})", since=enter)
    if painted:
        out["big"] = painted - enter
        # Where the open went: the back end's answer sent, read by the page, sorted, painted.
        for step, rx in (("posted", r"answer-posted"), ("arrived", rf"page:arrived:left:{BIG_COUNT}"), ("sorted", r"page:sorted:left")):
            at = r.wait_mark(rx, since=enter, timeout=0.1)
            if at is not None and at <= painted:
                out["big-" + step] = at - enter
    rest = max(painted or 0, enter + 2000) + 1500
    time.sleep(max(0.0, rest / 1e3 - time.monotonic()))
    s = r.screen_settled(enter, rest, "left")
    if s:
        out["screen-big"] = s - enter
    out["rss-big"] = memory(r.proc.pid)

    out["scroll"] = wheel_scrolls(r)
    r.stop()
    dump_run(program, r)
    return out


def med(a):
    a = sorted(v for v in a if v is not None)
    return a[len(a) // 2] if a else None


def show(v, unit="ms"):
    return "—" if v is None else f"{v:.0f} {unit}"


def label(p):
    return "Double Commander" if p == PEER else f"{os.path.basename(os.path.dirname(p))}/{os.path.basename(p)}"


def main():
    if not os.path.exists(POLLER):
        sys.exit(f"{POLLER} is missing: cmake --build build --target screen_poll")
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    make_fixture()
    # A first, unmeasured start of each program leaves the configuration every run starts from.
    for i, p in enumerate(PROGRAMS):
        for d in XDG:
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        r = Run(p)
        if r.peer:
            r.wait_quiet(r.spawn, least=4000)
            r.close_gracefully()
            if not os.path.exists(os.path.join(PEER_CONFIG, "doublecmd.xml")):
                print(f"warning: {p} wrote no configuration into {PEER_CONFIG}", flush=True)
        else:
            r.wait_mark(r"page:listed:right:\d+", timeout=20)
            time.sleep(2)
            r.stop()
        save_config(i)
    results = {p: [] for p in PROGRAMS}
    for n in range(RUNS):
        for i, p in enumerate(PROGRAMS):
            restore_config(i)
            o = one_run(p)
            results[p].append(o)
            print(f"run {n + 1} {label(p)}: "
                  f"start {show(o.get('startup'))} (screen: names {show(o.get('screen-names'))}, at rest {show(o.get('screen-startup'))}; "
                  f"left {show(o.get('left'))}, right {show(o.get('right'))}), big {show(o.get('big'))} (screen {show(o.get('screen-big'))}), "
                  f"rss {o['rss-rest']['all']:.0f}/{o['rss-big']['all']:.0f} MiB, "
                  f"scroll {[None if v is None else round(v) for v in o['scroll']]}, white {o['white']}‰", flush=True)
    wm.terminate()
    for p in PROGRAMS:
        rs = results[p]
        print(f"\n{label(p)}: {p} (median of {len(rs)} runs)")
        print("| what | median |")
        print("|---|---|")
        for k in ("gtk-ready", "states-read", "data-manager", "context-created", "view-created", "page-requested", "first-answer", "left", "right"):
            print(f"| spawn → {k} | {show(med([o.get(k) for o in rs]))} |")
        print(f"| process start → the window on the screen (screen poller) | {show(med([o.get('screen-window') for o in rs]))} |")
        print(f"| process start → names painted in both panels (marks) | {show(med([o.get('startup') for o in rs]))} |")
        print(f"| the same, screen poller: names drawn | {show(med([o.get('screen-names') for o in rs]))} |")
        print(f"| the same, screen poller: at rest | {show(med([o.get('screen-startup') for o in rs]))} |")
        print(f"| Enter on {BIG_COUNT:,} entries → rows painted (marks) | {show(med([o.get('big') for o in rs]))} |")
        print(f"| the same, screen poller | {show(med([o.get('screen-big') for o in rs]))} |")
        for step, what in (("posted", "the answer sent by the shell"), ("arrived", "read by the page"), ("sorted", "sorted")):
            print(f"| Enter → {what} | {show(med([o.get('big-' + step) for o in rs]))} |")
        for key, what in (("rss-rest", "at rest"), ("rss-big", "after the big folder")):
            parts = {k: med([o[key][k] for o in rs]) for k in ("all", "main", "web", "network", "other", "pss")}
            print(f"| memory {what} (RSS) | {parts['all']:.0f} MiB (main {parts['main']:.0f}, web {parts['web']:.0f}, "
                  f"network {parts['network']:.0f}, other {parts['other']:.0f}); PSS of all {parts['pss']:.0f} MiB |")
        firsts = [o["scroll"][0] for o in rs]
        later = [v for o in rs for v in o["scroll"][1:]]
        print(f"| first wheel scroll → screen changed | {show(med(firsts))} (worst {show(max((v for v in firsts if v), default=None))}) |")
        print(f"| later wheel scrolls → screen changed | {show(med(later))} (worst {show(max((v for v in later if v), default=None))}) |")
        print(f"| brightest grab during start (per mille of bright pixels) | {max(o['white'] for o in rs)} |")
    # Side by side: the figures of the issue, one column a program.
    print("\n| what (median) | " + " | ".join(label(p) for p in PROGRAMS) + " |")
    print("|---|" + "---|" * len(PROGRAMS))
    rows = (("process start → names painted in both panels (marks; the peer: screen)", "startup"),
            ("the same, screen poller: names drawn", "screen-names"),
            ("the same, screen poller: at rest", "screen-startup"),
            ("process start → the window on the screen", "screen-window"),
            ("Enter on the big folder → rows painted (marks; the peer: screen)", "big"),
            ("the same, screen poller", "screen-big"))
    for what, k in rows:
        vals = [med([o.get(k) for o in results[p]]) for p in PROGRAMS]
        if k == "big":
            vals = [v if p != PEER else med([o.get("screen-big") for o in results[p]]) for v, p in zip(vals, PROGRAMS)]
        print(f"| {what} | " + " | ".join(show(v) for v in vals) + " |")
    for key, what in (("rss-rest", "at rest"), ("rss-big", "after the big folder")):
        print(f"| memory {what}, RSS of all its processes | " + " | ".join(f"{med([o[key]['all'] for o in results[p]]):.0f} MiB" for p in PROGRAMS) + " |")
    # Per round: each start against the peer's in the same round.
    if PEER in PROGRAMS and len(PROGRAMS) > 1:
        ours = [p for p in PROGRAMS if p != PEER]
        print("\nper round, start (marks) / the peer's start (screen):")
        for n in range(RUNS):
            peer = results[PEER][n].get("startup")
            cells = []
            for p in ours:
                v = results[p][n].get("startup")
                cells.append(f"{label(p)} {show(v)} ({v / peer:.2f}×)" if v and peer else f"{label(p)} {show(v)}")
            print(f"  round {n + 1}: " + ", ".join(cells) + f", peer {show(peer)}")


if __name__ == "__main__":
    main()
