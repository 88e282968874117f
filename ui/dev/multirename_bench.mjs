// The Multi-Rename Tool's live preview of 10,000 files against `rename -n` (Debian's
// File::Rename) on the same files in the same run: Chromium with the loopback bridge (the
// real back end), all files of one folder marked, one character typed into the mask, timed
// in the page from the key to the first frame after the table was drawn again.
// Usage: taskset -c 4-7 node dev/multirename_bench.mjs BUILD_DIR [files] [keys]
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBench } from './bench_kit.mjs';

const build = process.argv[2] ?? '../build';
const count = Number(process.argv[3] ?? 10_000);
const keys = Number(process.argv[4] ?? 21);
const bench = await startBench(build, 'qv-mr-bench-');
const dir = join(bench.work, 'names');
mkdirSync(dir);
for (let i = 0; i < count; i++) writeFileSync(join(dir, `photo_${String(i).padStart(5, '0')}.jpg`), '');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function viaPage() {
  const { ctx, page } = await bench.openPage();
  await page.keyboard.type(`cd ${dir}`);
  await page.keyboard.press('Enter');
  await page.waitForFunction((d) => document.querySelector('.panel.left .panel-path')?.textContent === 'C:' + d, dir);
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Control+M');
  await page.waitForSelector('.mr-dlg input[name="mask"]');
  await page.waitForFunction(() => document.querySelectorAll('.mr-table .mr-row').length > 1);
  await page.focus('.mr-dlg input[name="mask"]');
  await page.keyboard.press('End');
  // The clock starts when the key reaches the field and stops at the first frame after the
  // table of new names changed.
  await page.evaluate(() => {
    const mask = document.querySelector('.mr-dlg input[name="mask"]');
    const table = document.querySelector('.mr-table');
    const w = window;
    w.__mrTimes = [];
    mask.addEventListener(
      'keydown',
      () => {
        const t0 = performance.now();
        const seen = new MutationObserver(() => {
          seen.disconnect();
          requestAnimationFrame(() => setTimeout(() => w.__mrTimes.push(performance.now() - t0), 0));
        });
        seen.observe(table, { childList: true, subtree: true, characterData: true });
      },
      true,
    );
  });
  const times = [];
  for (let i = 0; i < keys; i++) {
    await page.keyboard.press(i % 2 ? 'Backspace' : 'x');
    await page.waitForFunction((n) => window.__mrTimes.length >= n, i + 1);
  }
  times.push(...(await page.evaluate(() => window.__mrTimes)));
  const first = await page.evaluate(() => document.querySelectorAll('.mr-table .mr-row').length);
  await ctx.close();
  return { times, rows: first };
}

function peer() {
  // hyperfine subtracts the shell's own start; the glob is expanded by that shell, as a
  // user would type it.
  const out = join(bench.work, 'rename.json');
  execFileSync('hyperfine', ['--warmup', '2', '--runs', '10', '--export-json', out, `rename -n 's/\\.jpg$/x.jpg/' -- *`], {
    cwd: dir,
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const r = JSON.parse(execFileSync('cat', [out]).toString()).results[0];
  return { median: r.median * 1000, mean: r.mean * 1000 };
}

try {
  const p = peer();
  const page = await viaPage();
  const m = median(page.times);
  console.log(
    `${count} files: preview per key ${m.toFixed(1)} ms median (min ${Math.min(...page.times).toFixed(1)}, max ${Math.max(...page.times).toFixed(1)}, ${page.times.length} keys, ${page.rows} rows drawn); ` +
      `rename -n ${p.median.toFixed(1)} ms median; ratio ${(m / p.median).toFixed(2)} x`,
  );
} finally {
  await bench.stop();
}
