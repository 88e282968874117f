// The cost of drawing the skin scenes as a share of the page's start, in Chromium against
// the loopback bridge: the time the page spent drawing scenes before its first frame with
// the panels listed ("qv-first-frame"), in the same load. A page that draws each scene when
// first read leaves one "qv-scene" measure per picture; an older one marks the drawing of
// all 16 with "qv-scenes-start" and "qv-scenes-end". Each load is timed with the default
// skin and with rockies (the costliest scene) current.
// Usage: node dev/scenes_bench.mjs BUILD_DIR [RUNS]; QV_BEFORE_BUILD=DIR adds a second build
// in the same run, the two taking turns.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const build = process.argv[2] ?? '../build';
const runs = Number(process.argv[3] ?? 10);
const builds = [['after', build]];
if (process.env.QV_BEFORE_BUILD) builds.unshift(['before', process.env.QV_BEFORE_BUILD]);
const bridges = [];
for (const [name, dir] of builds) {
  const child = spawn(join(dir, 'tests/qv_loopback_bridge'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [base] = await new Promise((r) => createInterface({ input: child.stdout }).once('line', (l) => r(l.split(' '))));
  bridges.push({ name, child, base });
}
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const SKINS = ['brelvax', 'rockies'];
const results = {};
for (let i = 0; i < runs; i++)
  for (const skin of SKINS)
    for (const b of i % 2 ? [...bridges].reverse() : bridges) {
      const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, serviceWorkers: 'block' });
      await ctx.addInitScript((s) => localStorage.setItem('tarnwickbole.skin', JSON.stringify(s)), skin);
      const page = await ctx.newPage();
      await page.goto(b.base + '/');
      await page.waitForFunction(() => performance.getEntriesByName('qv-first-frame').length > 0, null, { timeout: 20000 });
      const t = await page.evaluate(() => {
        const frame = performance.getEntriesByName('qv-first-frame')[0].startTime;
        const all = performance.getEntriesByName('qv-scenes-end').length
          ? performance.getEntriesByName('qv-scenes-end')[0].startTime - performance.getEntriesByName('qv-scenes-start')[0].startTime
          : null;
        const each = performance.getEntriesByName('qv-scene').filter((m) => m.startTime + m.duration <= frame);
        return { frame, scenes: all ?? each.reduce((a, m) => a + m.duration, 0), drawn: all === null ? each.length : 16 };
      });
      await ctx.close();
      (results[`${b.name} ${skin}`] ??= []).push(t);
    }
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
for (const [key, ts] of Object.entries(results)) {
  const shares = ts.map((t) => (100 * t.scenes) / t.frame);
  console.log(
    `${key}: scenes before the first frame ${median(ts.map((t) => t.scenes)).toFixed(1)} ms (${median(ts.map((t) => t.drawn))} drawn); ` +
      `first frame ${median(ts.map((t) => t.frame)).toFixed(1)} ms; share median ${median(shares).toFixed(2)} %, largest ${Math.max(...shares).toFixed(2)} % over ${runs} loads`,
  );
}
await browser.close();
for (const b of bridges) b.child.stdin.end();
