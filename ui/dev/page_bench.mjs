// Page figures for BENCHMARKS.md: the embedded table's compressed size, and the time from
// navigation to the first contentful paint and to the built page (panels drawn) in
// Chromium against the loopback bridge (the page served from the embedded table).
// Usage: node dev/page_bench.mjs BUILD_DIR [RUNS]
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
  await page.waitForSelector('.panel.left.active .row');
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
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const pct = (a, q) => [...a].sort((x, y) => x - y)[Math.floor(a.length * q)];
console.log(`first contentful paint: median ${median(fcp).toFixed(1)} ms over ${runs} loads`);
console.log(`page built (panels drawn, next frame): median ${median(ready).toFixed(1)} ms`);

// A 100,000-entry folder through the shell bridge stand-in: Enter to the first painted
// rows, and the time from each held-down Down key to the frame that shows it.
const open = [];
const frames = [];
for (let i = 0; i < Math.min(runs, 5); i++) {
  if (process.env.QV_BENCH_TRACE) console.log('run', i);
  const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, serviceWorkers: 'block' });
  await ctx.addInitScript({ path: new URL('../tests/e2e/shell_stub.js', import.meta.url).pathname });
  const page = await ctx.newPage();
  await page.goto(base + '/');
  await page.waitForSelector('.panel.left.active .row');
  await page.keyboard.press('ArrowDown');
  await page.evaluate(() => {
    window.__opened = new Promise((res) => {
      let t0 = 0;
      window.addEventListener('keydown', (e) => e.key === 'Enter' && (t0 = performance.now()), { capture: true, once: true });
      const st = document.querySelector('.panel.left .panel-status');
      new MutationObserver(() => {
        if (st.textContent === '100 000 items') requestAnimationFrame(() => res(performance.now() - t0));
      }).observe(st, { childList: true, characterData: true, subtree: true });
    });
  });
  await page.keyboard.press('Enter');
  const waiting = page.evaluate(() => window.__opened);
  open.push(await waiting);
  if (process.env.QV_BENCH_TRACE) console.log('opened', open[open.length - 1]);
  const held = await page.evaluate(
    () =>
      new Promise((res) => {
        const times = [];
        let n = 0;
        const step = () => {
          const t0 = performance.now();
          document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', code: 'ArrowDown', bubbles: true }));
          const handled = performance.now() - t0;
          requestAnimationFrame(() => {
            times.push([handled, performance.now() - t0]);
            if (++n < 120) step();
            else res(times);
          });
        };
        step();
      }),
  );
  frames.push(...held);
  await ctx.close();
}
await browser.close();
child.stdin.end();
console.log(`100,000 entries: Enter to first painted rows, median ${median(open).toFixed(1)} ms over ${open.length} runs`);
const work = frames.map((f) => f[0]);
const toFrame = frames.map((f) => f[1]);
console.log(`held Down key: handling ${median(work).toFixed(2)} ms median (95th percentile ${pct(work, 0.95).toFixed(2)} ms); keydown to its frame ${median(toFrame).toFixed(1)} ms median (95th ${pct(toFrame, 0.95).toFixed(1)} ms)`);
