// F5 through the page against `cp -a` of the same files in the same run: Chromium with the
// loopback bridge (the real back end), the panels on two folders of one drive, timed from
// the key to the job's report. Usage: node dev/copy_bench.mjs BUILD_DIR [big|small|both]
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const build = process.argv[2] ?? '../build';
const which = process.argv[3] ?? 'both';
const work = mkdtempSync(join(process.env.QV_BENCH_DIR ?? tmpdir(), 'qv-copy-bench-'));
const home = join(work, 'home');
mkdirSync(join(home, '.local/share'), { recursive: true });

const child = spawn(join(build, 'tests/qv_loopback_bridge'), [], {
  stdio: ['pipe', 'pipe', 'inherit'],
  env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local/share'), XDG_CONFIG_HOME: join(home, '.config') },
});
const [base, key] = await new Promise((r) => createInterface({ input: child.stdout }).once('line', (l) => r(l.trim().split(' '))));
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

async function viaPage(src, dst) {
  const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, serviceWorkers: 'block' });
  await ctx.addInitScript(
    ([b, k]) => {
      window.__QV_LOOPBACK__ = { key: k, endpoint: b + '/ipc/', events: b + '/__events?key=' + k };
    },
    [base, key],
  );
  const page = await ctx.newPage();
  await page.goto(base + '/');
  await page.waitForSelector('.panel.left.active .row');
  for (const [side, dir] of [['left', src], ['right', dst]]) {
    if (side === 'right') await page.keyboard.press('Tab');
    await page.keyboard.type(`cd ${dir}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction(([s, d]) => document.querySelector(`.panel.${s} .panel-path`)?.textContent === 'C:' + d, [side, dir]);
  }
  await page.keyboard.press('Tab');
  await page.keyboard.press('Control+A');
  const t0 = Date.now();
  await page.keyboard.press('F5');
  await page.waitForSelector('.dialog');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog .msg', { timeout: 600_000 });
  const ms = Date.now() - t0;
  await ctx.close();
  return ms;
}

function timed(fn) {
  const t0 = Date.now();
  fn();
  return Date.now() - t0;
}

async function run(name, make) {
  const src = join(work, `${name}-src`);
  mkdirSync(src);
  const files = make(src);
  execFileSync('sync');
  const cpDst = join(work, `${name}-cp`);
  const cp = timed(() => execFileSync('cp', ['-a', src, cpDst]));
  // fs_copy flushes every file to the disk before it renames it into place; cp does not.
  const cpSync = timed(() => {
    execFileSync('cp', ['-a', src, cpDst + '-s']);
    execFileSync('sync');
  });
  rmSync(cpDst + '-s', { recursive: true });
  const pageDst = join(work, `${name}-page`);
  mkdirSync(pageDst);
  execFileSync('sync');
  const page = await viaPage(src, pageDst);
  execFileSync('diff', ['-r', src, pageDst]);
  console.log(`${name}: F5 through the page ${page} ms, cp -a ${cp} ms (${(page / cp).toFixed(2)} x), cp -a and sync ${cpSync} ms, ${(page / files).toFixed(2)} ms a file`);
  rmSync(src, { recursive: true });
  rmSync(cpDst, { recursive: true });
  rmSync(pageDst, { recursive: true });
}

try {
  if (which !== 'small')
    await run('4x256MiB', (dir) => {
      const chunk = Buffer.alloc(1 << 20);
      for (let i = 0; i < 4; i++) {
        const p = join(dir, `big${i}.bin`);
        writeFileSync(p, '');
        for (let m = 0; m < 256; m++) {
          chunk.fill(i * 7 + m);
          writeFileSync(p, chunk, { flag: 'a' });
        }
      }
      return 4;
    });
  if (which !== 'big')
    await run('5000x4KiB', (dir) => {
      const data = Buffer.alloc(4096, 1);
      for (let i = 0; i < 5000; i++) writeFileSync(join(dir, `f${String(i).padStart(4, '0')}.dat`), data);
      return 5000;
    });
} finally {
  await browser.close();
  child.stdin.end();
  rmSync(work, { recursive: true, force: true });
}
