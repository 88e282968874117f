"""What one call costs on each of the page's two roads to the shell in the real executable
(WebKitWebDriver): the scheme (QV_CALL_ROAD=scheme) and the script message with a promise of
its reply (the default). Timed inside the page: fs_list of a 100-entry folder (a 9 KB answer)
one after another and 16 in flight, fs_stat one after another, and the 100,000-entry folder's
listing (8.9 MB, which goes by script on either road). The roads take turns, the order swapped
every round. Usage (from the worktree):
  timeout 1800 flock /work/wt/bench.lock taskset -c 5-7 env QV_TEST_TIMEOUT=900 \
    shell/tests/run_under_xvfb.sh /usr/bin/python3 shell/tests/road_bench.py build/quorvantile [ROUNDS]
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wd  # noqa: E402

APP = os.path.abspath(sys.argv[1])
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 2
BASE = os.path.join(os.environ.get("QV_TEST_TMP", "/tmp"), "road-bench")
SMALL, BIG = os.path.join(BASE, "small"), os.path.join(BASE, "big")
if not os.path.isdir(SMALL):
    os.makedirs(SMALL)
    os.makedirs(BIG)
    for i in range(100):
        with open(f"{SMALL}/file-name-{i:04d}.txt", "w") as f:
            f.write("x" * i)
    for i in range(100000):
        open(f"{BIG}/entry-{i:06d}.dat", "wb").close()
JS = """
const B = window.__QUORVANTILE__, small = args[0], big = args[1], out = {};
const L = () => B.invoke('fs_list', {drive: 'C', path: small});
for (let i = 0; i < 50; i++) await L();
let t = performance.now();
for (let i = 0; i < 400; i++) await L();
out.list_serial = (performance.now() - t) / 400;
t = performance.now();
let next = 0; const N = 2000;
await Promise.all(Array.from({length: 16}, async () => { while (next++ < N) await L(); }));
out.list_16 = (performance.now() - t) / N;
t = performance.now();
for (let i = 0; i < 400; i++) await B.invoke('fs_stat', {drive: 'C', path: small});
out.stat_serial = (performance.now() - t) / 400;
out.answer_bytes = JSON.stringify(await L()).length;
out.big = [];
for (let i = 0; i < 3; i++) {
  t = performance.now();
  const a = await B.invoke('fs_list', {drive: 'C', path: big});
  out.big.push(Math.round(performance.now() - t));
  if (a.length !== 100000) throw 'the big folder listed ' + a.length;
}
return out;
"""
ROADS = [("scheme", "scheme"), ("message", "")]
for r in range(ROUNDS):
    for name, road in (ROADS if r % 2 == 0 else ROADS[::-1]):
        os.environ["QV_CALL_ROAD"] = road
        d = wd.Driver(APP)
        try:
            d.wait_for_bridge()
            time.sleep(2)
            res = d.run_async(JS, [p for p in SMALL.split("/") if p], [p for p in BIG.split("/") if p], timeout=300)
            print(f"round {r + 1} {name}: " + json.dumps({k: round(v, 3) if isinstance(v, float) else v
                                                        for k, v in res.items()}), flush=True)
        finally:
            d.quit()
