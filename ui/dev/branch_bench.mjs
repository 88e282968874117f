// The branch view of a large tree in Chromium against the loopback bridge, beside
// `find -type f | wc -l` on the same tree, in one run: the walk lists 16 folders at a time
// through the bridge, so the page's cost over find's is the bridge and the page's own work.
// Usage: [QV_BENCH_BEFORE=OTHER_BRIDGE] node dev/branch_bench.mjs BUILD_DIR [FILES] [RUNS]
import { execSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { benchSides, openBridge } from './bench_kit.mjs';

const build = process.argv[2] ?? '../build';
const files = Number(process.argv[3] ?? 200_000);
const runs = Number(process.argv[4] ?? 3);
const work = mkdtempSync(join(tmpdir(), 'qv-branch-bench-'));
const tree = join(work, 'tree');
// 100 files a folder, folders two levels deep, as a source tree or a photo library looks.
const perDir = 100;
for (let d = 0; d * perDir < files; d++) {
  const dir = join(tree, `g${Math.floor(d / 50)}`, `d${d}`);
  mkdirSync(dir, { recursive: true });
  for (let f = 0; f < perDir && d * perDir + f < files; f++) writeFileSync(join(dir, `f${f}.dat`), '');
}

// One page against one loopback bridge, on the tree's folder; `measure` is Ctrl+B to the
// drawn list and back.
async function openSide(bridge) {
  const side = await openBridge(bridge, { HOME: work });
  const { page } = await side.openPage();
  await page.keyboard.press('Control+G');
  await page.waitForSelector('.dialog input');
  await page.fill('.dialog input', tree);
  await page.keyboard.press('Enter');
  await page.waitForFunction((p) => document.querySelector('.panel.left .panel-path')?.textContent === p, 'C:' + tree);
  let first = true;
  const measure = async () => {
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const t = performance.now();
          const obs = new MutationObserver(() => {
            const text = document.querySelector('.toast')?.textContent ?? '';
            if (text.includes('sub-folders')) {
              obs.disconnect();
              requestAnimationFrame(() => resolve(performance.now() - t));
            }
          });
          obs.observe(document.querySelector('.toast'), { childList: true, characterData: true, subtree: true });
          document.getElementById('app').dispatchEvent(new KeyboardEvent('keydown', { key: 'b', code: 'KeyB', ctrlKey: true, bubbles: true }));
        }),
    );
    const toast = await page.textContent('.toast');
    if (first) console.log(`${bridge}: ${toast}`);
    first = false;
    await page.keyboard.press('Control+B');
    await page.waitForFunction((p) => document.querySelector('.panel.left .panel-path')?.textContent === p, 'C:' + tree);
    await page.evaluate(() => (document.querySelector('.toast').textContent = ''));
    return ms;
  };
  return { measure, close: side.close };
}

// QV_BENCH_BEFORE names a second bridge (a build of the page before a change): both sides
// are then measured in turns in the same run.
const opened = [];
for (const [name, bridge] of benchSides(build)) opened.push({ name, side: await openSide(bridge), ms: [] });

const findMs = [];
for (let i = 0; i < runs; i++) {
  const t0 = performance.now();
  execSync(`find '${tree}' -type f | wc -l`);
  findMs.push(performance.now() - t0);
  // Alternate which side goes first, so neither always follows find's warm cache.
  const order = i % 2 ? [...opened].reverse() : opened;
  for (const o of order) o.ms.push(await o.side.measure());
}
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const f = median(findMs);
const parts = opened.map((o) => `${o.name} median ${median(o.ms).toFixed(0)} ms (${(median(o.ms) / f).toFixed(2)}×; runs ${o.ms.map((x) => x.toFixed(0)).join(', ')})`);
console.log(`${files} files over ${runs} runs: find -type f | wc -l median ${f.toFixed(0)} ms; branch view (Ctrl+B to the drawn list): ${parts.join('; ')}`);
for (const o of opened) await o.side.close();
rmSync(work, { recursive: true, force: true });
