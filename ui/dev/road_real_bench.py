"""The call road alone, under the branch view's walk: in the real executable under Xvfb
(WebKitWebDriver), the page asks for the 2,000 leaf folders' listings of the branch view's tree
(ui/dev/pagework_real_bench.py makes it: 200,000 empty files, 100 a folder) as the walk does,
in groups of a message each with a number of groups in flight, and nothing else: no walk, no
panel. Beside it the time to parse the same listings' JSON once more in the page, and
`find TREE -type f | wc -l` on the same tree. What the branch view cannot go below.
Usage (from the worktree):
  QV_BUILD_DIR=build QV_TEST_TIMEOUT=600 taskset -c 0-7 shell/tests/run_under_xvfb.sh \
    /usr/bin/python3 ui/dev/road_real_bench.py [ROUNDS]
"""
import os
import subprocess
import sys
import time

sys.argv = [sys.argv[0], "branch"] + sys.argv[1:2]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pagework_real_bench as B  # noqa: E402

ROUNDS = B.RUNS

ROAD = r"""
const base = arguments[0], shapes = arguments[1], rounds = arguments[2];
const Q = window.__QUORVANTILE__;
const paths = [];
for (let k = 0; k < 2000; k++) paths.push([...base, 'g' + Math.floor(k / 50), 'd' + k]);
async function road(group, inflight, keep) {
  const t0 = performance.now();
  let next = 0;
  const kept = [];
  async function lane() {
    while (next < paths.length) {
      const g = paths.slice(next, next + group);
      next += group;
      const res = await Promise.all(Q.invokeMany(g.map((p) => ['fs_list', { drive: 'C', path: p }])));
      if (keep) for (const r of res) kept.push(r);
    }
  }
  const lanes = [];
  for (let i = 0; i < inflight; i++) lanes.push(lane());
  await Promise.all(lanes);
  return [performance.now() - t0, kept];
}
await road(8, 2, false);  // warm: the first pass compiles the road's code
const out = {};
for (let r = 0; r < rounds; r++)
  for (const [g, f] of shapes) (out[g + 'x' + f] = out[g + 'x' + f] || []).push((await road(g, f, false))[0]);
const [, lists] = await road(8, 2, true);
const texts = lists.map((l) => JSON.stringify(l));
out.bytes = texts.reduce((a, t) => a + t.length, 0);
out.entries = lists.reduce((a, l) => a + l.length, 0);
out.parse = [];
for (let r = 0; r < rounds; r++) {
  const t0 = performance.now();
  for (const t of texts) JSON.parse(t);
  out.parse.push(performance.now() - t0);
}
return out;
"""


def main():
    tree = os.path.join(B.HOME, "branch-tree")
    made = not os.path.isdir(tree)
    if made:
        B.make_branch_tree(tree)
    finds = [B.timed(["sh", "-c", f"find '{tree}' -type f | wc -l"]) for _ in range(ROUNDS)]
    d = B.start(os.path.join(B.BUILD, "quorvantile"))
    try:
        base = [p for p in tree.split("/") if p]
        shapes = [[8, 2], [16, 1], [8, 4]]
        out = d.run_async(ROAD, base, shapes, ROUNDS, timeout=600)
    finally:
        d.quit()
    f = B.median(finds)
    print(f"{out['entries']} entries in 2,000 listings, {out['bytes']:,} bytes of JSON; "
          f"find -type f | wc -l {f:.0f} ms [{', '.join(f'{x:.0f}' for x in finds)}]")
    for g, n in shapes:
        xs = out[f"{g}x{n}"]
        print(f"  {g} listings a message, {n} message(s) in flight ({g * n} listings): "
              f"{B.median(xs):.0f} ms [{', '.join(f'{x:.0f}' for x in xs)}] = {B.median(xs) / f:.2f}x find")
    print(f"  the same JSON parsed again in the page: {B.median(out['parse']):.0f} ms "
          f"[{', '.join(f'{x:.0f}' for x in out['parse'])}]")
    if made:
        subprocess.run(["rm", "-rf", tree], check=False)


if __name__ == "__main__":
    main()
