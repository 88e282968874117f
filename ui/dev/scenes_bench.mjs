// The cost of drawing the 16 skin scenes as a share of the page's start, in Chromium
// against the loopback bridge: the time between the marks around the drawing, and the
// time to the first frame with the panels listed ("qv-first-frame"), in the same load.
// Usage: node dev/scenes_bench.mjs BUILD_DIR [RUNS]
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const build = process.argv[2] ?? '../build';
const runs = Number(process.argv[3] ?? 10);
const child = spawn(join(build, 'tests/qv_loopback_bridge'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
const [base] = await new Promise((r) => createInterface({ input: child.stdout }).once('line', (l) => r(l.split(' '))));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const scenes = [];
const frames = [];
for (let i = 0; i < runs; i++) {
  const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, serviceWorkers: 'block' });
  const page = await ctx.newPage();
  await page.goto(base + '/');
  await page.waitForFunction(() => performance.getEntriesByName('qv-first-frame').length > 0, null, { timeout: 20000 });
  const t = await page.evaluate(() => {
    const at = (n) => performance.getEntriesByName(n)[0].startTime;
    return { scenes: at('qv-scenes-end') - at('qv-scenes-start'), frame: at('qv-first-frame') };
  });
  scenes.push(t.scenes);
  frames.push(t.frame);
  await ctx.close();
}
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const shares = scenes.map((s, i) => (100 * s) / frames[i]);
console.log(`scenes drawn: median ${median(scenes).toFixed(1)} ms; first frame: median ${median(frames).toFixed(1)} ms; share: median ${median(shares).toFixed(2)} %, largest ${Math.max(...shares).toFixed(2)} % over ${runs} loads`);
await browser.close();
child.stdin.end();
