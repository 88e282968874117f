// Page figures for BENCHMARKS.md: the embedded table's compressed size, and the time from
// navigation to the first contentful paint and to the built page (panels drawn) in
// Chromium against the loopback bridge (the page served from the embedded table).
// Usage: node tools/page_bench.mjs BUILD_DIR [RUNS]
import { spawn } from 'node:child_process';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const build = process.argv[2] ?? '../build';
const runs = Number(process.argv[3] ?? 15);

function walk(dir) {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? walk(p) : [statSync(p).size];
  });
}
const plain = walk(join(build, 'ui/dist')).reduce((a, b) => a + b, 0);
const packed = statSync(join(build, 'ui/assets.bin')).size;
console.log(`page files: ${plain} bytes plain, ${packed} bytes Brotli-compressed in the table`);

const child = spawn(join(build, 'tests/qv_loopback_bridge'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
const [base] = await new Promise((r) => createInterface({ input: child.stdout }).once('line', (l) => r(l.split(' '))));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const fcp = [];
const ready = [];
for (let i = 0; i < runs; i++) {
  const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, serviceWorkers: 'block' });
  const page = await ctx.newPage();
  await page.goto(base + '/');
  await page.waitForSelector('.panel .panel-head');
  const t = await page.evaluate(
    () =>
      new Promise((res) =>
        requestAnimationFrame(() =>
          res({
            fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN,
            now: performance.now(),
          }),
        ),
      ),
  );
  fcp.push(t.fcp);
  ready.push(t.now);
  await ctx.close();
}
await browser.close();
child.stdin.end();
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
console.log(`first contentful paint: median ${median(fcp).toFixed(1)} ms over ${runs} loads`);
console.log(`page built (panels drawn, next frame): median ${median(ready).toFixed(1)} ms`);
