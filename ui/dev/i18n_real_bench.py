"""The real executable's start with every language bundled against the same program built with
English only, side by side in one run (starts alternating), under Xvfb (WebKitWebDriver):
process start to the page's first frame with the panels listed ("qv-first-frame").
Usage (from the worktree; ENGLISH_ONLY is a quorvantile linked with the English-only page):
  QV_BUILD_DIR=build QV_TEST_TIMEOUT=900 shell/tests/run_under_xvfb.sh /usr/bin/python3 \
      ui/dev/i18n_real_bench.py ENGLISH_ONLY [STARTS]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "xvfb"))
from pagewd import app_start_epoch, wait_for, wd  # noqa: E402

BUILD = os.path.abspath(os.environ["QV_BUILD_DIR"])
APPS = {"all 20 languages": os.path.join(BUILD, "quorvantile"), "English only": os.path.abspath(sys.argv[1])}
STARTS = int(sys.argv[2]) if len(sys.argv) > 2 else 10


def one(app):
    d = wd.Driver(app)
    try:
        t0 = app_start_epoch(d.proc.pid)
        d.wait_for_bridge()
        m = wait_for(d, "performance.getEntriesByName('qv-first-frame').length &&"
                        " [performance.timeOrigin, performance.getEntriesByName('qv-first-frame')[0].startTime]", 20)
        return m[0] + m[1] - t0 * 1000
    finally:
        d.quit()


times = {k: [] for k in APPS}
for i in range(STARTS + 1):
    order = list(APPS) if i % 2 else list(reversed(APPS))
    for name in order:
        t = one(APPS[name])
        if i:  # the first round warms the page cache
            times[name].append(t)
med = {k: sorted(v)[len(v) // 2] for k, v in times.items()}
for k, v in times.items():
    print(f"{k}: process start to the first frame, median {med[k]:.0f} ms (min {min(v):.0f}, max {max(v):.0f}, {STARTS} starts,"
          f" {os.path.getsize(APPS[k]) / 1e6:.1f} MB executable)")
print(f"ratio of the medians: {med['all 20 languages'] / med['English only']:.3f}x")
