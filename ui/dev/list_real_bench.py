"""The list view's per-key cost in the real executable under Xvfb (WebKitWebDriver): a folder
of 100,000 empty files, a burst of 200 cursor-key presses sent as one W3C action, and three
figures: the page's own key handler time (a capture listener on the window before the
application's and one on the document after it), the interval between animation frames, and
each key's time to its frame. With INVIEW=1 the burst alternates Down and Up, so the cursor
never leaves the rows in view (no scroll); otherwise every key past the first page scrolls.
Usage (from the worktree): RUNS=2 [INVIEW=1] QV_BUILD_DIR=build QV_TEST_TIMEOUT=400 \
  shell/tests/run_under_xvfb.sh /usr/bin/python3 ui/dev/list_real_bench.py
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from real_bench import APP, make_many, median, open_many, pct  # noqa: E402
from pagewd import key_actions, wait_for, wd  # noqa: E402


def big_folder():
    make_many()
    opens, counted, frames, keys = [], [], [], []
    for _ in range(int(os.environ.get('RUNS', '2'))):
        d = wd.Driver(APP)
        try:
            opened = open_many(d)
            opens.append(opened[0])
            counted.append(opened[1])
            opened = opened[0]
            # Held cursor key: 200 presses in one burst; frame intervals and key-to-frame times.
            d.script("""
                window.__frames = []; window.__keys = []; window.__run = true; window.__h = [];
                window.addEventListener('keydown', e => { window.__t0 = performance.now(); }, true);
                document.addEventListener('keydown', e => { window.__h.push(performance.now() - window.__t0); }, true);
                const tick = t => { window.__frames.push(t); if (window.__run) requestAnimationFrame(tick); };
                requestAnimationFrame(tick);
                window.addEventListener('keydown', e => {
                  if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
                  const t = performance.now();
                  requestAnimationFrame(f => window.__keys.push(f - t));
                }, true);""")
            n = 200
            d.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "kbd",
                                                   "actions": key_actions((["ArrowDown", "ArrowUp"] * n)[:n] if os.environ.get("INVIEW") else ["ArrowDown"] * n)}]}, timeout=120)
            d.cmd("DELETE", "/actions")
            wait_for(d, f"window.__keys.length >= {n}", 20)
            r = d.script("window.__run = false; const f = window.__frames;"
                         " return [f.slice(1).map((t, i) => t - f[i]), window.__keys,"
                         " document.querySelector('.panel.left .row.cur').dataset.name];")
            h = d.script("const h = window.__h.slice().sort((a,b)=>a-b); return [h[Math.floor(h.length/2)], h[Math.floor(h.length*0.95)], h[h.length-1], h.length];")
            print(f"  run: key handler median {h[0]:.1f} ms, p95 {h[1]:.1f} ms, max {h[2]:.1f} ms over {h[3]} keys", flush=True)
            frames += r[0]
            keys += r[1]
            print(f"  run: open {opened:.0f} ms, cursor after {n} Down presses on {r[2]}", flush=True)
        finally:
            d.quit()
    print(f"Enter on a 100,000-entry folder to its first painted rows: median {median(opens):.0f} ms,"
          f" max {max(opens):.0f} ms over {len(opens)} runs; to the status showing the count: median {median(counted):.0f} ms")
    print(f"held Down key: frame interval median {median(frames):.1f} ms, p95 {pct(frames, 0.95):.1f} ms,"
          f" max {max(frames):.1f} ms ({len(frames)} frames); key to its frame median {median(keys):.1f} ms,"
          f" p95 {pct(keys, 0.95):.1f} ms")


big_folder()
