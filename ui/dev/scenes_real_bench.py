"""The cost of drawing the 16 skin scenes as a share of the page's start in the real
executable under Xvfb (WebKitWebDriver): the time between the page's marks around the
drawing against the time to its first frame with the panels listed, in the same start.
Usage (from the worktree):
  QV_BUILD_DIR=build shell/tests/run_under_xvfb.sh /usr/bin/python3 ui/dev/scenes_real_bench.py [STARTS]
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "xvfb"))
from pagewd import wait_for, wd  # noqa: E402

APP = os.path.join(os.path.abspath(os.environ["QV_BUILD_DIR"]), "quorvantile")
STARTS = int(sys.argv[1]) if len(sys.argv) > 1 else 5
scenes, frames = [], []
for _ in range(STARTS):
    d = wd.Driver(APP)
    try:
        d.wait_for_bridge()
        wait_for(d, "performance.getEntriesByName('qv-first-frame').length > 0", 30)
        t = d.script("const at = n => performance.getEntriesByName(n)[0].startTime;"
                     "return [at('qv-scenes-end') - at('qv-scenes-start'), at('qv-first-frame')];")
        scenes.append(t[0])
        frames.append(t[1])
    finally:
        d.quit()
shares = [100 * s / f for s, f in zip(scenes, frames)]
print(f"scenes drawn: median {statistics.median(scenes):.1f} ms; first frame: median {statistics.median(frames):.1f} ms; "
      f"share: median {statistics.median(shares):.2f} %, largest {max(shares):.2f} % over {STARTS} starts")
