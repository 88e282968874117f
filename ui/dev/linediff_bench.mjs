// The page's comparison of two text files on its own, against `diff --minimal` in the same
// run: the comparison module bundled as the page bundles it, and `compareFiles` (the
// decoding of both sides, the numbering of their lines and the line matching) timed once in
// each fresh Chromium page, so cold, as the page runs it once a comparison. The files are
// compare_bench.mjs's two 100,000-line files with 1 % of the lines changed; the row texts
// of the window are not made here (it makes the few it draws).
// Usage, from ui/: node dev/linediff_bench.mjs [runs] [UI_DIR,UI_DIR...]; with several page
// sources (say a worktree of main's ui/ and this one) each run times every one in turn.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { build } from 'vite';

const runs = Number(process.argv[2] ?? 9);
const sources = (process.argv[3] ?? '.').split(',');
const codes = [];
for (const dir of sources) {
  const built = await build({
    configFile: false,
    logLevel: 'silent',
    root: dir,
    build: { write: false, minify: true, lib: { entry: join(dir, 'tools/compare/diff.ts'), formats: ['iife'], name: 'QvDiff' } },
  });
  codes.push((Array.isArray(built) ? built[0] : built).output[0].code);
}

// The same generator as compare_bench.mjs, run in the page too so that no 4 MB crosses over.
const generate = () => {
  let seed = 7;
  const rnd = () => (seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 2 ** 32;
  const a = Array.from({ length: 100_000 }, (_, i) => `line ${i} ${Math.floor(rnd() * 1e9)}`);
  const b = a.map((l) => (rnd() < 0.01 ? `${l} changed` : l));
  return [a.join('\n') + '\n', b.join('\n') + '\n'];
};
const work = mkdtempSync(join(process.env.QV_BENCH_DIR ?? tmpdir(), 'qv-linediff-bench-'));
const [ta, tb] = generate();
writeFileSync(join(work, 'a.txt'), ta);
writeFileSync(join(work, 'b.txt'), tb);

const peer = () => {
  const t0 = performance.now();
  const r = spawnSync('diff', ['--minimal', join(work, 'a.txt'), join(work, 'b.txt')], { stdio: 'ignore' });
  if (r.status !== 1) throw new Error(`diff --minimal ended with ${r.status}`);
  return performance.now() - t0;
};

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
const ours = async (code) => {
  const ctx = await browser.newContext();
  const page = await ctx.newPage();
  await page.setContent('<html><body></body></html>');
  await page.addScriptTag({ content: code });
  const got = await page.evaluate(`(async () => {
    const [ta, tb] = (${generate.toString()})();
    const enc = new TextEncoder();
    const a = enc.encode(ta);
    const b = enc.encode(tb);
    // The generator's garbage is left behind before the clock starts.
    await new Promise((r) => setTimeout(r, 100));
    const t0 = performance.now();
    const c = QvDiff.compareFiles(a, b, ['a', 'b'], { ignoreCase: false, ignoreSpace: false });
    const ms = performance.now() - t0;
    return { ms, kind: c.kind, count: c.diff?.count, hunks: c.diff?.hunks.length };
  })()`);
  await ctx.close();
  if (got.kind !== 'diff' || got.hunks < 900) throw new Error(`unexpected comparison: ${JSON.stringify(got)}`);
  return got;
};

const peerMs = [];
const oursMs = codes.map(() => []);
let shape = '';
for (let i = 0; i < runs; i++) {
  // The peer and the sources take turns, in another order every run.
  const turns = [-1, ...codes.keys()];
  for (let k = 0; k < turns.length; k++) {
    const t = turns[(k + i) % turns.length];
    if (t < 0) {
      peerMs.push(peer());
      continue;
    }
    const o = await ours(codes[t]);
    oursMs[t].push(o.ms);
    shape = `${o.count} rows, ${o.hunks} differences`;
  }
}
await browser.close();
rmSync(work, { recursive: true, force: true });

const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
const ms = (xs) => xs.map((x) => Math.round(x)).join(', ');
console.log(`median of ${runs} runs (${shape}): diff --minimal ${Math.round(median(peerMs))} ms [${ms(peerMs)}]`);
sources.forEach((dir, k) => {
  const ratios = oursMs[k].map((x, i) => x / peerMs[i]);
  console.log(`  ${dir}: compareFiles ${Math.round(median(oursMs[k]))} ms [${ms(oursMs[k])}]; each run against diff --minimal ${ratios.map((r) => r.toFixed(2)).join(', ')}, median ${median(ratios).toFixed(2)}`);
});
