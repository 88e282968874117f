"""Where a wheel notch's frame goes in the real executable: the page timed from inside.

Opens a 100,000-entry folder in the left panel (WebKitWebDriver), scrolls it in steps of three
rows set by the page or, with QV_PROBE_WHEEL=1, by real wheel notches sent with xdotool (then
also the time from xdotool's start to the page's wheel event), and times each one in the page:
the wheel event to its first animation frame (the wait for the frame), that frame's own update (its animation callbacks, style, layout and
paint: from the first callback of the frame to the first task after it), and the whole. The
first notch after the folder opened is the "first scroll"; the others follow 0.3 s (steps) or
0.6 s (wheel) apart. A variant whose name starts with "warm" is scrolled once by the page
before the first notch.

With a list of style sheets (VARIANT=CSS ...), each variant is put into the page in turn and
timed over the same notches, to tell which part of the list's drawing the frame pays for.

Usage (from the worktree):
  QV_BUILD_DIR=build QV_TEST_TIMEOUT=900 shell/tests/run_under_xvfb.sh /usr/bin/python3 \
      bench/scroll_probe.py PROGRAM STARTS NOTCHES [NAME=CSS ...]
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "tests", "xvfb"))
from pagewd import press, wait_for, wd  # noqa: E402

HOME = os.environ["HOME"]
PROGRAM = os.path.abspath(sys.argv[1])
STARTS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
NOTCHES = int(sys.argv[3]) if len(sys.argv) > 3 else 10
VARIANTS = [("as-is", "")] + [tuple(a.split("=", 1)) for a in sys.argv[4:]]
BIG = "aaa-many"

PROBE = """
window.__notches = [];
window.__answers = [];
const now = () => performance.now();
// The big answers (the folder listed again by the automatic refresh) come in pieces: their
// spans, from the first piece to the end of the last one, to set beside the notches.
try {
  const q = window.__QUORVANTILE__;
  const part = q.__part, answer = q.__answer;
  let from = null;
  q.__part = function () { if (from === null) from = now(); return part.apply(this, arguments); };
  q.__answer = function () {
    const t = from ?? now();
    from = null;
    const r = answer.apply(this, arguments);
    if (now() - t > 5) window.__answers.push([t, now()]);
    return r;
  };
} catch (e) { window.__answers = null; }
const step = (e) => {
  const body = document.querySelector('.panel.left .panel-body');
  const n = { wheel: now(), raf: 0, after: 0, next: 0, top: body.scrollTop, moved: 0 };
  window.__notches.push(n);
  requestAnimationFrame(() => {
    n.raf = now();
    n.moved = body.scrollTop - n.top;
    // A task queued from the frame's first callback runs once the frame has been painted.
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      n.after = now();
      requestAnimationFrame(() => { n.next = now(); });
    };
    ch.port2.postMessage(0);
  });
};
window.addEventListener('wheel', step, { capture: true, passive: true });
// Without the wheel: the same scroll set by the page, one notch's distance.
window.__steps = (count, px, gap) => new Promise((done) => {
  let k = 0;
  const one = () => {
    if (k++ === count) return setTimeout(done, gap);
    step();
    document.querySelector('.panel.left .panel-body').scrollTop += px;
    setTimeout(one, gap);
  };
  one();
});
"""


def make_fixture():
    big = os.path.join(HOME, BIG)
    os.makedirs(big, exist_ok=True)
    for i in range(100_000):
        open(os.path.join(big, f"{'File' if i % 3 else 'img'}_{i * 7919 % 100003:06d}.{('txt', 'jpg', 'log')[i % 3]}"), "w").close()


def window_geometry():
    """The application window's place on the screen (the active one, once the window manager
    has given it the focus)."""
    for _ in range(50):
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "quorvantile"],
                             capture_output=True, text=True).stdout.split()
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[-1]],
                             capture_output=True, text=True).stdout if ids else ""
        g = dict(l.split("=", 1) for l in geo.split() if "=" in l)
        if int(g.get("WIDTH", 0)) > 400:
            return g
        time.sleep(0.1)
    sys.exit("no application window on the screen")


def med(a):
    a = sorted(a)
    return a[len(a) // 2] if a else float("nan")


def main():
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    make_fixture()
    results = {name: {"first": [], "later": []} for name, _ in VARIANTS}
    for _ in range(STARTS):
        for name, css in VARIANTS:
            d = wd.Driver(PROGRAM)
            try:
                d.wait_for_bridge()
                wait_for(d, "document.querySelector('.panel.left.active .row') !== null", 20)
                d.script("const s = document.createElement('style'); s.id = 'probe-css';"
                         " s.textContent = arguments[0]; document.head.append(s);", css)
                press(d, "ArrowDown")
                time.sleep(0.3)
                press(d, "Enter")
                wait_for(d, "document.querySelectorAll('.panel.left .rows .row').length > 5 &&"
                            " document.querySelector('.panel.left .row[data-i=\"2\"]')?.dataset.name?.includes('_')", 30)
                time.sleep(2.5)
                d.script(PROBE)
                if name.startswith("warm"):
                    # One scroll of the list set by the page and back, before the wheel.
                    d.run_async("await window.__steps(1, 81, 300);"
                                " document.querySelector('.panel.left .panel-body').scrollTop = 0;"
                                " await new Promise(r => setTimeout(r, 1000)); window.__notches = [];")
                if os.environ.get("QV_PROBE_WHEEL") != "1":
                    d.run_async("await window.__steps(arguments[0], arguments[1], 300);", NOTCHES, 81, timeout=120)
                else:
                  r = d.script("const b = document.querySelector('.panel.left .panel-body').getBoundingClientRect();"
                               " return [b.left + b.width / 2, b.top + b.height / 2];")
                  g = window_geometry()
                  subprocess.run(["xdotool", "mousemove", str(int(g.get("X", 0)) + int(r[0])),
                                  str(int(g.get("Y", 0)) + int(r[1]))], check=False)
                  time.sleep(0.4)
                  sent = []
                  for _ in range(NOTCHES):
                      sent.append(time.time() * 1e3)
                      subprocess.run(["xdotool", "click", "5"], check=False)
                      time.sleep(0.6)
                  origin = d.script("return performance.timeOrigin;")
                  got = [origin + n["wheel"] for n in d.script("return window.__notches;")]
                  if len(got) == len(sent):
                      print(f"{name}: xdotool started → wheel event in the page: "
                            + " ".join(f"{g - s:.0f}" for s, g in zip(sent, got))
                            + "; moved " + " ".join(str(round(n["moved"])) for n in d.script("return window.__notches;")), flush=True)
                ns = d.script("return window.__notches;")
                spans = d.script("return window.__answers;")
                if spans is not None:
                    hit = [i for i, n in enumerate(ns) if any(a - 50 <= n["wheel"] <= b + 50 for a, b in spans)]
                    print(f"{name}: {len(spans)} big answers during the notches"
                          f" ({', '.join(f'{b - a:.0f}' for a, b in spans)} ms); notches beside one: {hit}", flush=True)
                rows = [(n["raf"] - n["wheel"], n["after"] - n["raf"], n["after"] - n["wheel"]) for n in ns if n["after"] and n["moved"]]
                if len(rows) < len(ns) or len(ns) < NOTCHES:
                    print(f"{name}: {len(ns)} wheel events, {len(rows)} of them scrolled the list", flush=True)
                if rows:
                    results[name]["first"].append(rows[0])
                    results[name]["later"].extend(rows[1:])
                print(f"{name}: " + " ".join(f"{w:.0f}+{u:.0f}" for w, u, _ in rows), flush=True)
            finally:
                d.quit()
                # The next window opens where this one was, once it is gone.
                for _ in range(50):
                    if not subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "quorvantile"],
                                          capture_output=True, text=True).stdout.split():
                        break
                    time.sleep(0.1)
    wm.terminate()
    print("\n| variant | first notch: wait + frame = total (median) | later notches: wait + frame = total (median; worst total) |")
    print("|---|---|---|")
    for name, _ in VARIANTS:
        f, l = results[name]["first"], results[name]["later"]
        fm = [med([x[k] for x in f]) for k in range(3)]
        lm = [med([x[k] for x in l]) for k in range(3)]
        worst = max((x[2] for x in l), default=float("nan"))
        print(f"| {name} | {fm[0]:.1f} + {fm[1]:.1f} = {fm[2]:.1f} ms | {lm[0]:.1f} + {lm[1]:.1f} = {lm[2]:.1f} ms ({worst:.0f}) |")


if __name__ == "__main__":
    main()
