"""The cost of drawing the skin scenes as a share of the page's start in the real executable
under Xvfb (WebKitWebDriver): the time the page spent drawing scenes before its first frame
with the panels listed, in the same start (the "qv-scene" measures of a page that draws each
scene when first read, or the "qv-scenes-start"/"qv-scenes-end" marks around all 16 in an
older one). QV_BEFORE_APP names a second executable timed in the same run, in turns.
Usage (from the worktree):
  QV_BUILD_DIR=build shell/tests/run_under_xvfb.sh /usr/bin/python3 ui/dev/scenes_real_bench.py [STARTS]
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "xvfb"))
from pagewd import wait_for, wd  # noqa: E402

APPS = [("after", os.path.join(os.path.abspath(os.environ["QV_BUILD_DIR"]), "quorvantile"))]
if os.environ.get("QV_BEFORE_APP"):
    APPS.insert(0, ("before", os.path.abspath(os.environ["QV_BEFORE_APP"])))
STARTS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
MEASURE = """
const frame = performance.getEntriesByName('qv-first-frame')[0].startTime;
const end = performance.getEntriesByName('qv-scenes-end');
if (end.length) return [end[0].startTime - performance.getEntriesByName('qv-scenes-start')[0].startTime, frame, 16];
const each = performance.getEntriesByName('qv-scene').filter(m => m.startTime + m.duration <= frame);
return [each.reduce((a, m) => a + m.duration, 0), frame, each.length];
"""
results = {name: [] for name, _ in APPS}
for i in range(STARTS):
    for name, app in (APPS if i % 2 == 0 else list(reversed(APPS))):
        d = wd.Driver(app)
        try:
            d.wait_for_bridge()
            wait_for(d, "performance.getEntriesByName('qv-first-frame').length > 0", 30)
            results[name].append(d.script(MEASURE))
        finally:
            d.quit()
for name, ts in results.items():
    shares = [100 * s / f for s, f, _ in ts]
    print(f"{name}: scenes before the first frame median {statistics.median(t[0] for t in ts):.1f} ms "
          f"({statistics.median(t[2] for t in ts):.0f} drawn); first frame median {statistics.median(t[1] for t in ts):.1f} ms; "
          f"share: median {statistics.median(shares):.2f} %, largest {max(shares):.2f} % over {STARTS} starts")
