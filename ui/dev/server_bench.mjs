// F5 between a drive and a loopback SFTP server through the page, both ways, against
// `scp -r -q` of the same files to the same server in the same run: Chromium with the
// loopback bridge (the real back end), a throwaway sshd with key login, timed from the key
// to the job's report. Usage: node dev/server_bench.mjs BUILD_DIR [big|small|both]
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startSshd } from '../tests/e2e/sshd.mjs';
import { bigFiles, smallFiles, startBench } from './bench_kit.mjs';

const build = process.argv[2] ?? '../build';
const which = process.argv[3] ?? 'both';
const bench = await startBench(build, 'qv-server-bench-');
const work = bench.work;
const user = execFileSync('id', ['-un']).toString().trim();
const sshd = await startSshd(join(work, 'sshd'));

const scpArgs = ['-r', '-q', '-P', String(sshd.port), '-i', sshd.key, '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null'];

async function report(page) {
  await page.waitForSelector('.dialog');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog .msg', { timeout: 900_000 });
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog', { state: 'detached' });
}

// Upload: the right panel on the local files, the left one on the server's empty folder;
// then the download of what arrived into another local folder.
async function viaPage(src, srvDir, back) {
  const { ctx, page } = await bench.openPage();
  await page.keyboard.press('Control+F');
  await page.waitForSelector('.dialog .pick-list');
  await page.keyboard.press('Insert');
  await page.waitForSelector('.dialog select[name="proto"]');
  for (const [name, value] of [['host', '127.0.0.1'], ['port', String(sshd.port)], ['user', user], ['path', srvDir], ['keyFile', sshd.key]])
    await page.fill(`.dialog input[name="${name}"]`, value);
  await page.click('.dialog .btn.primary');
  await page.waitForFunction(() => document.querySelector('.dialog')?.textContent?.includes('First connection'));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.panel.left .panel-path')?.textContent?.startsWith('sftp://'));
  const cd = async (dir) => {
    await page.keyboard.type(`cd ${dir}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction((d) => document.querySelector('.panel.right .panel-path')?.textContent === 'C:' + d, dir);
  };
  await page.keyboard.press('Tab');
  await cd(src);
  await page.keyboard.press('Control+A');
  let t0 = Date.now();
  await page.keyboard.press('F5');
  await report(page);
  const up = Date.now() - t0;
  await cd(back);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Control+R');
  await page.waitForTimeout(300);
  await page.keyboard.press('Control+A');
  t0 = Date.now();
  await page.keyboard.press('F5');
  await report(page);
  const down = Date.now() - t0;
  await ctx.close();
  return { up, down };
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
  const srvPage = join(work, `${name}-srv-page`);
  const srvScp = join(work, `${name}-srv-scp`);
  const backPage = join(work, `${name}-back-page`);
  const backScp = join(work, `${name}-back-scp`);
  mkdirSync(srvPage);
  mkdirSync(backPage);
  mkdirSync(backScp);
  const scpUp = timed(() => execFileSync('scp', [...scpArgs, src, `${user}@127.0.0.1:${srvScp}`]));
  const scpDown = timed(() => execFileSync('scp', [...scpArgs, `${user}@127.0.0.1:${srvScp}`, backScp]));
  const page = await viaPage(src, srvPage, backPage);
  execFileSync('diff', ['-r', src, srvPage]);
  execFileSync('diff', ['-r', src, backPage]);
  const pageMs = page.up + page.down;
  const scpMs = scpUp + scpDown;
  console.log(
    `${name}: F5 through the page up ${page.up} ms + down ${page.down} ms = ${pageMs} ms, ` +
      `scp -r -q up ${scpUp} ms + down ${scpDown} ms = ${scpMs} ms (${(pageMs / scpMs).toFixed(2)} x), ` +
      `${(pageMs / (2 * files)).toFixed(2)} ms a file a way`,
  );
  for (const d of [src, srvPage, srvScp, backPage, backScp]) rmSync(d, { recursive: true, force: true });
}

try {
  if (which !== 'small')
    await run('2x256MiB', (dir) => bigFiles(dir, 2));
  if (which !== 'big')
    await run('1000x16KiB', (dir) => smallFiles(dir, 1000, 16384, 3));
} finally {
  await sshd.stop();
  await bench.stop();
}
