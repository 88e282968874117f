"""Bridge benchmark (not a test): round trip of a trivial command from the page, and the
throughput of 8 MiB raw bodies from the page into the back end, through the real
application under Xvfb and WebKitWebDriver.

    shell/tests/run_under_xvfb.sh /usr/bin/python3 tools/bridge_bench.py build

Prints the figures as Markdown lines.
"""
import os
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "shell", "tests"))
import wd  # noqa: E402

build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "build"))
tmp = os.environ.get("QV_TEST_TMP", "/tmp")

# performance.now() is coarse in the web view (1 ms), so calls are timed in batches of 100.
ROUND_TRIP = """
const B = window.__QUORVANTILE__, batches = args[0], per = 100, times = [];
for (let i = 0; i < 200; i++) await B.invoke('integration_status', {});
for (let b = 0; b < batches; b++) {
  const t0 = performance.now();
  for (let i = 0; i < per; i++) await B.invoke('integration_status', {});
  times.push((performance.now() - t0) / per);
}
times.sort((a, b) => a - b);
return [times[Math.floor(batches / 2)], times[Math.floor(batches * 0.9)], times[0]];
"""

THROUGHPUT = """
const B = window.__QUORVANTILE__, chunks = args[0], cmd = args[1], path = args[2];
const body = new Uint8Array(8 << 20);
for (let i = 0; i < body.length; i++) body[i] = (i * 131) & 255;
let answer = 'null';
const t0 = performance.now();
for (let c = 0; c < chunks; c++) {
  const hdr = {drive: 'C', path: path, tag: 'benchtag1', append: c > 0, last: c === chunks - 1, mtime: 0};
  try { await B.invoke(cmd, body, {headers: {'x-tb': encodeURIComponent(JSON.stringify(hdr))}}); }
  catch (e) { answer = String(e); }
}
const secs = (performance.now() - t0) / 1000;
return [chunks * 8 / secs, answer];
"""

d = wd.Driver(os.path.join(build, "quorvantile"))
try:
    d.wait_for_bridge()
    batches = 60
    med, p90, best = d.run_async(ROUND_TRIP, batches, timeout=300)
    print(f"- round trip of `integration_status` from the page ({batches} batches of 100 calls in turn, "
          f"mean per call in each batch): median {med * 1000:.0f} µs, 90th percentile {p90 * 1000:.0f} µs, "
          f"best {best * 1000:.0f} µs")
    target = [p for p in os.path.join(tmp, "bench-8mib.bin").split("/") if p]
    for cmd in ("fs_write", "fs_cancel"):
        mibs, answer = d.run_async(THROUGHPUT, 64, cmd, target, timeout=300)
        note = "written to a file" if answer == "null" else f"answered: {answer[:90]}"
        print(f"- 64 raw bodies of 8 MiB through `{cmd}` one after another: {mibs:.0f} MiB/s ({note})")
finally:
    d.quit()
