// The archive figures of BENCHMARKS.md in Chromium against the loopback bridge (the real back
// end), as a user gets them: Alt+F5 into a ZIP of a generated 200 MB tree (half text, half
// incompressible), timed from Enter in the pack form to the job's report, against
// `zip -r -6 -q` of the same tree; and Enter on a 10,000-entry ZIP to its first painted rows,
// against `unzip -l` of it. The sides take turns within each round. `unzip -tq` must accept
// every archive the page writes.
// Usage (inside ui/): node dev/archive_page_bench.mjs BUILD_DIR [ROUNDS] [OTHER_BUILD_DIR]
// With OTHER_BUILD_DIR (a folder holding tests/qv_loopback_bridge of another page) both pages
// are measured in the same run, the other one first.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBench } from './bench_kit.mjs';

const builds = [process.argv[4], process.argv[2] ?? '../build'].filter(Boolean);
const rounds = Number(process.argv[3] ?? '3');
const mb = Number(process.env.QV_BENCH_MB ?? '200');
// QV_BENCH_ONLY=pack or =open measures one of the two.
const only = (what) => process.env.QV_BENCH_ONLY === what;

function generate(root) {
  const words = ['alpha ', 'beta ', 'gamma ', 'delta\n', 'epsilon ', 'zeta '];
  let x = 1;
  const files = 40;
  const each = Math.floor((mb * 1024 * 1024) / files);
  for (let i = 0; i < files && !only('open'); i++) {
    mkdirSync(`${root}/tree/d${i % 8}`, { recursive: true });
    const b = new Uint8Array(each);
    if (i % 2 === 0) {
      let at = 0;
      while (at < each) {
        x = (x * 1103515245 + 12345) >>> 0;
        const w = words[x % words.length];
        for (let k = 0; k < w.length && at < each; k++) b[at++] = w.charCodeAt(k);
      }
    } else for (let k = 0; k < each; k++) b[k] = (x = (x * 1664525 + 1013904223) >>> 0) >>> 24;
    writeFileSync(`${root}/tree/d${i % 8}/f${i}.${i % 2 ? 'bin' : 'txt'}`, b);
  }
  mkdirSync(`${root}/many`, { recursive: true });
  for (let i = 0; i < 10_000; i++) {
    if (i % 100 === 0) mkdirSync(`${root}/many/d${i / 100}`, { recursive: true });
    writeFileSync(`${root}/many/d${Math.floor(i / 100)}/file-${i}.txt`, `entry ${i}\n`);
  }
  execFileSync('zip', ['-r', '-q', `${root}/open/many.zip`, 'many'], { cwd: root });
  rmSync(`${root}/many`, { recursive: true });
}

function timed(cmd, args, cwd) {
  const t0 = performance.now();
  // The listing goes through a pipe to this process, as it would to a terminal or a pager.
  const r = spawnSync(cmd, args, { cwd, stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 26 });
  if (r.status !== 0) throw new Error(`${cmd} failed`);
  return performance.now() - t0;
}

async function cd(page, side, dir) {
  await page.keyboard.type(`cd ${dir}`);
  await page.keyboard.press('Enter');
  await page.waitForFunction(([s, d]) => document.querySelector(`.panel.${s} .panel-path`)?.textContent === 'C:' + d, [side, dir]);
}

async function cursorOn(page, name) {
  for (let i = 0; i < 200; i++) {
    if (await page.evaluate((n) => document.querySelector('.panel.left.active .row.cur')?.dataset.name === n, name)) return;
    await page.keyboard.press('ArrowDown');
  }
  throw new Error(`no row ${name}`);
}

async function packOnce(bench, root, out) {
  const { ctx, page } = await bench.openPage();
  page.on('crash', () => console.log('the page crashed while packing'));
  page.on('pageerror', (e) => console.log('page error:', e.message));
  try {
    await cd(page, 'left', root);
    await page.keyboard.press('Tab');
    await cd(page, 'right', join(root, out));
    await page.keyboard.press('Tab');
    await cursorOn(page, 'tree');
    await page.keyboard.press('Alt+F5');
    await page.waitForSelector('.dialog select[name="format"]');
    await page.selectOption('.dialog select[name="format"]', 'zip');
    const t0 = performance.now();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('.dialog')].some((d) => d.textContent.includes('Packed')), null, {
      timeout: 600_000,
      polling: 20,
    });
    const ms = performance.now() - t0;
    const report = await page.textContent('.dialog');
    if (!report.includes('Packed: 49 items')) throw new Error(`pack report: ${report}`);
    return ms;
  } finally {
    await ctx.close();
  }
}

async function openOnce(bench, root) {
  const { ctx, page } = await bench.openPage();
  try {
    await cd(page, 'left', join(root, 'open'));
    await cursorOn(page, 'many.zip');
    await page.evaluate(() => {
      window.__enterAt = 0;
      addEventListener('keydown', (e) => e.key === 'Enter' && !window.__enterAt && (window.__enterAt = performance.now()), true);
    });
    page.on('console', (m) => process.env.QV_BENCH_DEBUG && console.log('page:', m.text()));
    page.on('crash', () => console.log('page crashed'));
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.left .rows .row[data-name="many"]', { timeout: 60_000 });
    // The first frame after the rows are in the document is the one that shows them.
    return await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now() - window.__enterAt)))));
  } finally {
    await ctx.close();
  }
}

const benches = [];
try {
  for (const b of builds) benches.push(await startBench(b, 'qv-archive-bench-'));
  const root = join(benches[0].work, 'w');
  mkdirSync(join(root, 'open'), { recursive: true });
  generate(root);
  const names = builds.map((b, i) => (builds.length > 1 && i === 0 ? `other (${b})` : `page (${b})`));
  const pack = builds.map(() => []);
  const open = builds.map(() => []);
  const zipMs = [];
  const unzipMs = [];
  let sizes = '';
  for (let r = 0; r < rounds; r++) {
    for (let i = 0; i < benches.length && !only('open'); i++) {
      const out = `out${i}`;
      rmSync(join(root, out), { recursive: true, force: true });
      mkdirSync(join(root, out));
      execFileSync('sync');
      pack[i].push(await packOnce(benches[i], root, out));
      const zip = join(root, out, 'tree.zip');
      if (spawnSync('unzip', ['-tq', zip]).status !== 0) throw new Error(`unzip -tq refused ${zip}`);
      if (r === 0) sizes += `${names[i]} ${statSync(zip).size} B; `;
    }
    if (!only('open')) {
      rmSync(join(root, 'peer.zip'), { force: true });
      execFileSync('sync');
      zipMs.push(timed('zip', ['-r', '-6', '-q', join(root, 'peer.zip'), 'tree'], root));
      if (r === 0) sizes += `zip ${statSync(join(root, 'peer.zip')).size} B`;
    }
    if (only('pack')) continue;
    for (let i = 0; i < benches.length; i++) open[i].push(await openOnce(benches[i], root));
    unzipMs.push(timed('unzip', ['-l', join(root, 'open', 'many.zip')]));
  }
  const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const f = (a) => `${(med(a) / 1000).toFixed(2)} s [${a.map((v) => (v / 1000).toFixed(2)).join(', ')}]`;
  console.log(`sizes: ${sizes}`);
  if (zipMs.length) console.log(`zip -r -6 -q: ${f(zipMs)}`);
  for (let i = 0; i < benches.length && zipMs.length; i++) console.log(`packZip ${names[i]}: ${f(pack[i])} = ${(med(pack[i]) / med(zipMs)).toFixed(2)}x`);
  if (unzipMs.length) console.log(`unzip -l: ${med(unzipMs).toFixed(0)} ms [${unzipMs.map((v) => v.toFixed(0)).join(', ')}]`);
  for (let i = 0; i < benches.length && unzipMs.length; i++)
    console.log(`open ${names[i]}: ${med(open[i]).toFixed(0)} ms [${open[i].map((v) => v.toFixed(0)).join(', ')}] = ${(med(open[i]) / med(unzipMs)).toFixed(2)}x`);
} finally {
  for (const b of benches) await b.stop();
}
