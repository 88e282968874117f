"""Figures of the page in the real executable under Xvfb (WebKitWebDriver):
- process start to the first painted page (first contentful paint, and the first frame with
  the panels listed), over several starts;
- a keypress (Enter) opening a 100,000-entry folder to the first frame showing its rows;
- frame time while the cursor key is held: the key held down on the X server (xdotool, with the
  server's own key repeat at 30 a second) and, for comparison, a burst of Down presses sent at once
  through WebDriver; the interval between the page's animation frames and each key's time to its frame.
Usage (from the worktree):
  QV_BUILD_DIR=build QV_TEST_TIMEOUT=600 shell/tests/run_under_xvfb.sh /usr/bin/python3 ui/dev/real_bench.py [STARTS]
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "xvfb"))
from pagewd import CLOCK_TICKS, app_start_epoch, key_actions, press, wait_for, wd  # noqa: E402

BUILD = os.path.abspath(os.environ["QV_BUILD_DIR"])
APP = os.path.join(BUILD, "quorvantile")
HOME = os.environ["HOME"]
STARTS = int(sys.argv[1]) if len(sys.argv) > 1 else 10


def median(a):
    return sorted(a)[len(a) // 2]


def pct(a, q):
    return sorted(a)[min(len(a) - 1, int(len(a) * q))]


def starts():
    fcp, ready, nav = [], [], []
    for _ in range(STARTS):
        d = wd.Driver(APP)
        try:
            t0 = app_start_epoch(d.proc.pid)
            d.wait_for_bridge()
            m = wait_for(d, "performance.getEntriesByName('qv-first-frame').length &&"
                            " [performance.timeOrigin, performance.getEntriesByName('qv-first-frame')[0].startTime,"
                            " (performance.getEntriesByName('first-contentful-paint')[0] || {}).startTime || null]", 15)
            origin, frame, paint = m
            ready.append(origin + frame - t0 * 1000)
            nav.append(origin - t0 * 1000)
            if paint is not None:
                fcp.append(origin + paint - t0 * 1000)
        finally:
            d.quit()
    print(f"process start to the first frame with the panels listed: median {median(ready):.0f} ms,"
          f" max {max(ready):.0f} ms over {STARTS} starts (process start has {1000 / CLOCK_TICKS:.0f} ms resolution)")
    print(f"  of which process start to the page's navigation start (shell, web process, automation"
          f" session): median {median(nav):.0f} ms; navigation start to that frame: median"
          f" {median([r - n for r, n in zip(ready, nav)]):.0f} ms")
    if fcp:
        print(f"process start to first contentful paint: median {median(fcp):.0f} ms")
    else:
        print("first contentful paint: not reported by this web engine")


def make_many():
    """The folder of 100,000 empty files in the home folder."""
    many = os.path.join(HOME, "many")
    os.makedirs(many)
    for i in range(100000):
        open(os.path.join(many, f"file-{i:06d}.dat"), "wb").close()


def open_many(d):
    """From a fresh start: moves the left panel's cursor onto the folder "many" and presses
    Enter; answers the times from the key to the frame after its first rows and to the status
    showing the count (ms)."""
    d.wait_for_bridge()
    wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 15)
    # A later start comes back inside the big folder (the saved layout): go up first.
    if d.script("return document.querySelector('.panel.left .panel-path').textContent;") != "C:" + HOME:
        press(d, "Backspace")
    wait_for(d, "[...document.querySelectorAll('.panel.left .rows .row')].some(e => e.dataset.name === 'many')", 30)
    d.script("""
        const rows = [...document.querySelectorAll('.panel.left .rows .row')].map(e => e.dataset.name);
        window.__steps = rows.indexOf('many') - rows.indexOf(
            document.querySelector('.panel.left .row.cur').dataset.name);""")
    steps = d.script("return window.__steps;")
    press(d, *(["ArrowDown"] * max(0, steps)))
    d.script("""
        window.__opened = null; window.__counted = null;
        window.addEventListener('keydown', e => {
          if (e.key !== 'Enter') return;
          const t0 = performance.now();
          // Rows present in a frame are painted by the next one: measure to that frame.
          const look = () => {
            const rows = [...document.querySelectorAll('.panel.left .rows .row')].map(x => x.dataset.name);
            const st = document.querySelector('.panel.left .panel-status');
            if (window.__counted === null && st && st.textContent === '100 000 items')
              window.__counted = performance.now() - t0;
            if (window.__opened === null && rows.includes('file-000000.dat'))
              requestAnimationFrame(() => { window.__opened = performance.now() - t0; });
            if (window.__opened === null || window.__counted === null) requestAnimationFrame(look);
          };
          requestAnimationFrame(look);
        }, {capture: true, once: true});""")
    press(d, "Enter")
    return wait_for(d, "window.__opened !== null && window.__counted !== null && [window.__opened, window.__counted]", 30)


def big_folder():
    make_many()
    opens, counted, frames, keys = [], [], [], []
    held_frames, held_keys, held_counts = [], [], []
    for _ in range(3):
        d = wd.Driver(APP)
        try:
            opened = open_many(d)
            opens.append(opened[0])
            counted.append(opened[1])
            opened = opened[0]
            # The cursor key held down for real: X key repeat, 250 ms delay, then 30 repeats a second.
            d.script("""
                window.__frames = []; window.__keys = []; window.__run = true;
                const tick = t => { window.__frames.push(t); if (window.__run) requestAnimationFrame(tick); };
                requestAnimationFrame(tick);
                window.addEventListener('keydown', e => {
                  if (e.key !== 'ArrowDown') return;
                  const t = performance.now();
                  requestAnimationFrame(f => window.__keys.push(f - t));
                }, true);""")
            subprocess.run(["xset", "r", "rate", "250", "30"], check=True)
            subprocess.run(["xdotool", "keydown", "Down"], check=True)
            time.sleep(3)
            subprocess.run(["xdotool", "keyup", "Down"], check=True)
            time.sleep(0.3)
            r = d.script("window.__run = false; const f = window.__frames; window.__frames = [];"
                         " const k = window.__keys; window.__keys = [];"
                         " return [f.slice(1).map((t, i) => t - f[i]), k];")
            held_frames += r[0]
            held_keys += r[1]
            held_counts.append(len(r[1]))
            # Held cursor key: 200 presses in one burst; frame intervals and key-to-frame times.
            d.script("""
                window.__frames = []; window.__keys = []; window.__run = true;
                const tick = t => { window.__frames.push(t); if (window.__run) requestAnimationFrame(tick); };
                requestAnimationFrame(tick);
                window.addEventListener('keydown', e => {
                  if (e.key !== 'ArrowDown') return;
                  const t = performance.now();
                  requestAnimationFrame(f => window.__keys.push(f - t));
                }, true);""")
            n = 200
            d.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kbd",
                                                   "actions": key_actions(["ArrowDown"] * n)}]}, timeout=120)
            d.cmd("DELETE", "/actions")
            wait_for(d, f"window.__keys.length >= {n}", 20)
            r = d.script("window.__run = false; const f = window.__frames;"
                         " return [f.slice(1).map((t, i) => t - f[i]), window.__keys,"
                         " document.querySelector('.panel.left .row.cur').dataset.name];")
            frames += r[0]
            keys += r[1]
            print(f"  run: open {opened:.0f} ms, cursor after {n} Down presses on {r[2]}", flush=True)
        finally:
            d.quit()
    print(f"Enter on a 100,000-entry folder to its first painted rows: median {median(opens):.0f} ms,"
          f" max {max(opens):.0f} ms over {len(opens)} runs; to the status showing the count: median {median(counted):.0f} ms")
    if held_keys:
        print(f"Down held on the X server (30 repeats a second, {median(held_counts)} keys a run): frame interval"
              f" median {median(held_frames):.1f} ms, p95 {pct(held_frames, 0.95):.1f} ms,"
              f" max {max(held_frames):.1f} ms ({len(held_frames)} frames); key to its frame median"
              f" {median(held_keys):.1f} ms, p95 {pct(held_keys, 0.95):.1f} ms")
    print(f"WebDriver burst of 200 Down presses: frame interval median {median(frames):.1f} ms, p95 {pct(frames, 0.95):.1f} ms,"
          f" max {max(frames):.1f} ms ({len(frames)} frames); key to its frame median {median(keys):.1f} ms,"
          f" p95 {pct(keys, 0.95):.1f} ms")


if __name__ == "__main__":
    starts()
    if os.environ.get("QV_BENCH_STARTS_ONLY") != "1":
        big_folder()
