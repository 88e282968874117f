// F5 through the page against `cp -a` of the same files in the same run: Chromium with the
// loopback bridge (the real back end), the panels on two folders of one drive, timed from
// the key to the job's report. Usage: node dev/copy_bench.mjs BUILD_DIR [big|small|both]
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { bigFiles, smallFiles, startBench } from './bench_kit.mjs';

const build = process.argv[2] ?? '../build';
const which = process.argv[3] ?? 'both';
const bench = await startBench(build, 'qv-copy-bench-');
const work = bench.work;

async function viaPage(src, dst) {
  const { ctx, page } = await bench.openPage();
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
    await run('4x256MiB', (dir) => bigFiles(dir, 4));
  if (which !== 'big')
    await run('5000x4KiB', (dir) => smallFiles(dir, 5000, 4096, 1));
} finally {
  await bench.stop();
}
