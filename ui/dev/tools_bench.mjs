// Figures of the page's tools for BENCHMARKS.md, each against a peer on the same data in the
// same run: the Checksums window of a 1 GiB file (key to window) against sha256sum alone,
// and batch images (50 photos of 4000 × 3000 to 1600 px JPEG at 85, Convert to the closing
// notice) against ImageMagick's mogrify. Chromium against the loopback bridge.
// Usage: node dev/tools_bench.mjs BUILD_DIR [RUNS] [checksums|images]  (both when left out)
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const build = process.argv[2] ?? '../build';
const runs = Number(process.argv[3] ?? 3);
const only = process.argv[4] ?? '';
const want = (part) => !only || only === part;
const work = mkdtempSync(join(tmpdir(), 'qv-tools-bench-'));
const home = join(work, 'home');
const big = join(home, 'big');
const pics = join(home, 'pics');
mkdirSync(big, { recursive: true });
mkdirSync(pics, { recursive: true });
if (want('checksums')) execFileSync('sh', ['-c', `head -c 1073741824 /dev/urandom > ${join(big, 'one.bin')}`]);
if (want('images')) {
  const photo = join(work, 'photo.jpg');
  execFileSync('convert', ['-size', '800x600', 'plasma:fractal', '-resize', '4000x3000!', '-quality', '92', photo]);
  for (let i = 0; i < 50; i++) copyFileSync(photo, join(pics, `p${String(i).padStart(2, '0')}.jpg`));
}

const time = (f) => {
  const t = performance.now();
  f();
  return performance.now() - t;
};
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

// One bridge per build, each with its own home (the big file hard-linked, so one page cache).
async function bridge(dir, h) {
  const c = spawn(join(dir, 'tests/qv_loopback_bridge'), [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, HOME: h, XDG_CONFIG_HOME: join(h, '.config'), XDG_DATA_HOME: join(h, '.local/share') },
  });
  const [b, k] = await new Promise((r) => createInterface({ input: c.stdout }).once('line', (l) => r(l.trim().split(' '))));
  return { child: c, base: b, key: k };
}
const main = await bridge(build, home);
// QV_BEFORE_BUILD names a second build timed in the same run, in turns with this one.
const beforeDir = process.env.QV_BEFORE_BUILD ?? '';
let before = null;
if (beforeDir && want('checksums')) {
  const h2 = join(work, 'home2');
  mkdirSync(join(h2, 'big'), { recursive: true });
  linkSync(join(big, 'one.bin'), join(h2, 'big', 'one.bin'));
  before = await bridge(beforeDir, h2);
}
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

async function page(folder, br = main) {
  const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, serviceWorkers: 'block' });
  await ctx.addInitScript(([b, k]) => (window.__QV_LOOPBACK__ = { key: k, endpoint: b + '/ipc/', events: b + '/__events?key=' + k }), [br.base, br.key]);
  const p = await ctx.newPage();
  await p.goto(br.base + '/');
  await p.waitForSelector('.panel.left.active .row');
  await p.keyboard.type(`cd ${folder}`);
  await p.keyboard.press('Enter');
  await p.waitForFunction((f) => document.querySelector('.panel.left .panel-path')?.textContent.endsWith(f), folder);
  return { ctx, p };
}

// The checksums window.
const sha = [];
const win = [];
const winBefore = [];
async function openWindow(p) {
  const t = performance.now();
  await p.keyboard.press('Control+Shift+K');
  await p.waitForFunction(() => document.querySelector('.dialog .dlg-title-text')?.textContent === 'Checksums', null, { timeout: 120000 });
  const ms = performance.now() - t;
  await p.keyboard.press('Escape');
  await p.waitForSelector('.dialog', { state: 'detached' });
  return ms;
}
if (want('checksums')) {
  const { ctx, p } = await page('big');
  await p.keyboard.press('End');
  const old = before ? await page('big', before) : null;
  if (old) await old.p.keyboard.press('End');
  for (let i = 0; i < runs; i++) {
    sha.push(time(() => execFileSync('sha256sum', [join(big, 'one.bin')])));
    // The two builds take turns going first.
    if (old && i % 2 === 0) winBefore.push(await openWindow(old.p));
    win.push(await openWindow(p));
    if (old && i % 2 === 1) winBefore.push(await openWindow(old.p));
  }
  await ctx.close();
  if (old) await old.ctx.close();
  const s = (v) => (v / 1000).toFixed(2);
  console.log(`checksums window of 1 GiB: median ${s(median(win))} s; sha256sum alone ${s(median(sha))} s; ratio ${(median(win) / median(sha)).toFixed(2)}×`);
  if (old) console.log(`  before (${beforeDir}): median ${s(median(winBefore))} s; ratio ${(median(winBefore) / median(sha)).toFixed(2)}×`);
  console.log(`  runs (window${old ? ' / before' : ''} / sha256sum, s): ${win.map((w, i) => [w, ...(old ? [winBefore[i]] : []), sha[i]].map(s).join('/')).join(' ')}`);
}

// Batch images.
const mog = [];
const batch = [];
for (let i = 0; i < (want('images') ? runs : 0); i++) {
  const out = join(work, `mog${i}`);
  mkdirSync(out);
  mog.push(time(() => execFileSync('sh', ['-c', `mogrify -path ${out} -resize 1600x1600 -quality 85 ${pics}/p*.jpg`])));
  rmSync(out, { recursive: true, force: true });
  const { ctx, p } = await page('pics');
  await p.keyboard.press('Control+A');
  await p.keyboard.press('Control+Shift+P');
  await p.keyboard.type('Batch images...');
  await p.locator('.picker-dlg .pick-row', { has: p.locator('.pick-label', { hasText: /^Batch images\.\.\.$/ }) }).first().click();
  await p.waitForSelector('.dialog input[name="maxSide"]');
  await p.fill('.dialog input[name="maxSide"]', '1600');
  await p.selectOption('.dialog select[name="format"]', 'jpeg');
  await p.fill('.dialog input[name="quality"]', '85');
  await p.fill('.dialog input[name="suffix"]', `-b${i}`);
  const t = performance.now();
  await p.keyboard.press('Enter');
  await p.waitForFunction(() => document.querySelector('.toast')?.textContent === '50 pictures written.', null, { timeout: 600000 });
  batch.push(performance.now() - t);
  await ctx.close();
  execFileSync('sh', ['-c', `rm -f ${pics}/*-b${i}.jpg`]);
}
if (want('images')) console.log(`batch images, 50 × 4000×3000 to 1600 px JPEG 85: median ${(median(batch) / 1000).toFixed(2)} s; mogrify ${(median(mog) / 1000).toFixed(2)} s; ratio ${(median(batch) / median(mog)).toFixed(2)}×`);

await browser.close();
main.child.stdin.end();
before?.child.stdin.end();
rmSync(work, { recursive: true, force: true });
