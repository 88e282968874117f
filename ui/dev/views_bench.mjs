// Held-key figures of the gallery and columns views for BENCHMARKS.md: a 100,000-entry folder
// through the shell bridge stand-in, in Chromium against the loopback bridge; per view the
// time each Down (and, in the gallery, Right) key takes in the page and from keydown to the
// frame that shows it.
// Usage: node dev/views_bench.mjs BUILD_DIR [RUNS]
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const build = process.argv[2] ?? '../build';
const runs = Number(process.argv[3] ?? 3);

const child = spawn(join(build, 'tests/qv_loopback_bridge'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
const [base] = await new Promise((r) => createInterface({ input: child.stdout }).once('line', (l) => r(l.split(' '))));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

// 120 keys, each sent when the previous one's frame was drawn, as a held key arrives.
const hold = (page, key) =>
  page.evaluate(
    (key) =>
      new Promise((res) => {
        const times = [];
        const step = () => {
          const t0 = performance.now();
          document.body.dispatchEvent(new KeyboardEvent('keydown', { key, code: key, bubbles: true }));
          const handled = performance.now() - t0;
          requestAnimationFrame(() => {
            times.push([handled, performance.now() - t0]);
            if (times.length < 120) step();
            else res(times);
          });
        };
        step();
      }),
    key,
  );

const figures = { 'gallery Down': [], 'gallery Right': [], 'columns Down': [] };
for (let i = 0; i < runs; i++) {
  const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, serviceWorkers: 'block' });
  await ctx.addInitScript({ path: new URL('../tests/e2e/shell_stub.js', import.meta.url).pathname });
  const page = await ctx.newPage();
  await page.goto(base + '/');
  await page.waitForSelector('.panel.left.active .row');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.panel.left .panel-status')?.textContent === '100 000 items', null, {
    timeout: 30000,
  });
  await page.keyboard.press('Control+Shift+F1');
  await page.waitForSelector('.panel.left .th-cell.cur');
  figures['gallery Down'].push(...(await hold(page, 'ArrowDown')));
  figures['gallery Right'].push(...(await hold(page, 'ArrowRight')));
  await page.keyboard.press('Control+Shift+M');
  await page.waitForSelector('.panel.left .col.last .col-row.cur');
  figures['columns Down'].push(...(await hold(page, 'ArrowDown')));
  await page.keyboard.press('Control+Shift+M');
  await ctx.close();
}
await browser.close();
child.stdin.end();

const pick = (a, q) => [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * q))];
for (const [name, f] of Object.entries(figures)) {
  const work = f.map((x) => x[0]);
  const frame = f.map((x) => x[1]);
  console.log(
    `${name}, 100,000 entries, ${f.length} keys: handling ${pick(work, 0.5).toFixed(2)} ms median (95th ${pick(work, 0.95).toFixed(2)} ms); ` +
      `keydown to its frame ${pick(frame, 0.5).toFixed(1)} ms median (95th ${pick(frame, 0.95).toFixed(1)} ms)`,
  );
}
