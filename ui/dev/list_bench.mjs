// The list view's per-key cost in Chromium (BENCHMARKS.md): a folder of 100,000 entries
// through the shell stand-in, the cursor key pressed again and again, once inside the view
// (no scroll) and once past its end (every key scrolls a row), with the plain columns and
// with all six extra columns. Figures: the key handler's time and the time to the next
// frame, median and worst, and the rows built per key.
// Usage: node dev/list_bench.mjs BUILD_DIR [PRESSES]
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const build = process.argv[2] ?? '../build';
const presses = Number(process.argv[3] ?? 200);
const stub = new URL('../tests/e2e/shell_stub.js', import.meta.url).pathname;

const child = spawn(join(build, 'tests/qv_loopback_bridge'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
const [base] = await new Promise((r) => createInterface({ input: child.stdout }).once('line', (l) => r(l.split(' '))));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], worst: s[s.length - 1] };
};

async function run(columns) {
  const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, serviceWorkers: 'block' });
  await ctx.addInitScript((cols) => localStorage.setItem('tarnwickbole.columns', JSON.stringify(cols)), columns);
  await ctx.addInitScript({ path: stub });
  const page = await ctx.newPage();
  await page.goto(base + '/');
  await page.waitForSelector('.panel.left .rows .row[data-name="many"]');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.panel.left .panel-status')?.textContent === '100 000 items', null, { timeout: 30000 });
  const out = {};
  for (const [label, start] of [
    ['in view', 0],
    ['scrolling', 40],
  ]) {
    out[label] = await page.evaluate(
      async ([n, start]) => {
        const body = document.body;
        const press = (key) => body.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
        press('Home');
        for (let i = 0; i < start; i++) press('ArrowDown');
        await new Promise((r) => requestAnimationFrame(() => r()));
        const rows = document.querySelector('.panel.left .rows');
        let added = 0;
        const obs = new MutationObserver((l) => l.forEach((m) => (added += m.addedNodes.length)));
        obs.observe(rows, { childList: true });
        const handler = [];
        const frame = [];
        const count = start === 0 ? Math.min(n, 20) : n;
        for (let i = 0; i < count; i++) {
          const t0 = performance.now();
          press(start === 0 && i % 2 ? 'ArrowUp' : 'ArrowDown');
          handler.push(performance.now() - t0);
          await new Promise((r) => requestAnimationFrame(() => r()));
          frame.push(performance.now() - t0);
        }
        obs.disconnect();
        return { handler, frame, perKey: added / count };
      },
      [presses, start],
    );
  }
  await ctx.close();
  return out;
}

for (const [name, cols] of [
  ['plain columns', []],
  ['six extra columns', ['dim', 'owner', 'links', 'tags', 'git', 'hash']],
]) {
  const r = await run(cols);
  for (const [label, v] of Object.entries(r)) {
    const h = stats(v.handler);
    const f = stats(v.frame);
    console.log(
      `${name}, ${label}: key handler median ${h.median.toFixed(2)} ms, worst ${h.worst.toFixed(2)} ms; ` +
        `to the next frame median ${f.median.toFixed(1)} ms, worst ${f.worst.toFixed(1)} ms; rows built per key ${v.perKey.toFixed(2)}`,
    );
  }
}
await browser.close();
child.stdin.end();
