"""Large bytes between the page and the back end (not a test): from the page of the real
application under Xvfb and WebKitWebDriver, fs_read of 40 files of 5 MB one at a time and
three at a time, 15 fs_write pieces of 8 MiB one at a time, and 43 fs_stat calls, the way a
ZIP packing of a 200 MB tree uses them. Several executables are measured in turns, each
started afresh every round.

    timeout 900 flock /work/wt/bench.lock taskset -c 5-7 env QV_TEST_TIMEOUT=880 \\
      shell/tests/run_under_xvfb.sh /usr/bin/python3 tools/bulk_road_bench.py APP[,APP...] [ROUNDS]
"""
import os
import sys
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "shell", "tests"))
import wd  # noqa: E402

apps = [os.path.abspath(a) for a in sys.argv[1].split(",")]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 2
root = os.path.join(os.environ.get("QV_TEST_TMP", "/tmp"), "bulk-road")
os.makedirs(root, exist_ok=True)
for i in range(40):
    with open(os.path.join(root, f"f{i}.bin"), "wb") as f:
        f.write(os.urandom(5 * 1024 * 1024))
parts = [p for p in root.split("/") if p]

RUN = """
const [parts, mode] = args;
const B = window.__QUORVANTILE__, at = (name) => ({drive: 'C', path: [...parts, name]});
const t0 = performance.now();
let n = 0;
if (mode === 'read1' || mode === 'read3') {
  let next = 0;
  const one = async () => {
    while (next < 40) {
      const b = await B.invoke('fs_read', {...at('f' + next++ + '.bin'), limit: null});
      n += b.byteLength;
    }
  };
  await Promise.all(Array.from({length: mode === 'read1' ? 1 : 3}, one));
} else if (mode === 'write1') {
  const buf = new Uint8Array(8 * 1024 * 1024).fill(7);
  const tag = 'bench' + Date.now().toString(36);
  for (let k = 0; k < 15; k++) {
    const hdr = {...at('out.bin'), tag, append: k > 0, last: k === 14, mtime: Date.now()};
    await B.invoke('fs_write', buf, {headers: {'x-tb': encodeURIComponent(JSON.stringify(hdr))}});
    n += buf.length;
  }
} else {
  for (let k = 0; k < 43; k++) { await B.invoke('fs_stat', at('f' + (k % 40) + '.bin')); n++; }
}
return [performance.now() - t0, n];
"""

MODES = ["stat", "read1", "read3", "write1"]
times = {(a, m): [] for a in apps for m in MODES}
for r in range(rounds):
    for app in (apps if r % 2 == 0 else apps[::-1]):
        d = wd.Driver(app)
        try:
            d.wait_for_bridge()
            time.sleep(1)
            for mode in MODES:
                ms, n = d.run_async(RUN, parts, mode, timeout=300)
                times[(app, mode)].append(ms)
                rate = f", {n / ms / 1000:.0f} MB/s" if mode != "stat" else ""
                print(f"  round {r + 1} {os.path.basename(app)} {mode}: {ms:.0f} ms{rate}", flush=True)
        finally:
            d.quit()
labels = {"stat": "43 × fs_stat", "read1": "40 × fs_read of 5 MB, one at a time",
          "read3": "the same, three at a time", "write1": "15 × fs_write of 8 MiB"}
print("| case | " + " | ".join(os.path.basename(a) for a in apps) + " |")
print("|---|" + "---|" * len(apps))
for m in MODES:
    print(f"| {labels[m]} | " + " | ".join(", ".join(f"{x:.0f}" for x in times[(a, m)]) + " ms" for a in apps) + " |")
