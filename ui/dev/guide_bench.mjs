// The guide renderer against cmark (Debian's cmark) on the same Markdown, in the same run:
// renderGuide runs in Chromium on the English guide; cmark converts the same file, once per
// process (what a conversion costs from the command line) and as one file of COPIES guides
// (its conversion speed without the process start). Figures are medians of RUNS.
// Usage (in ui/): node dev/guide_bench.mjs [RUNS] [COPIES]
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import ts from 'typescript';
import { chromium } from 'playwright-core';

const ROOT = new URL('..', import.meta.url).pathname;
const runs = Number(process.argv[2] ?? 15);
const copies = Number(process.argv[3] ?? 200);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const cmark = spawnSync('cmark', ['--version'], { encoding: 'utf8' });
if (cmark.status !== 0 || spawnSync('hyperfine', ['--version']).status !== 0) {
  console.log('cmark or hyperfine is missing: install the Debian packages cmark and hyperfine (scripts/packages/bench.txt)');
  process.exit(1);
}
const guidePath = join(ROOT, 'guide/en.md');
const guide = readFileSync(guidePath, 'utf8');
const work = mkdtempSync(join(tmpdir(), 'qv-guide-bench-'));
const many = join(work, 'many.md');
writeFileSync(many, Array(copies).fill(guide).join('\n\n'));

// The renderer's modules, served to the page as they are written, type-stripped.
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage();
await page.route('http://bench.invalid/**', (route) => {
  const path = new URL(route.request().url()).pathname;
  if (path === '/') return route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>bench</title>' });
  const src = readFileSync(join(ROOT, path.replace(/\.js$/, '') + '.ts'), 'utf8');
  const js = ts.transpileModule(src, { compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext } }).outputText;
  return route.fulfill({ contentType: 'text/javascript', body: js.replace(/from '(\.[^']+)'/g, "from '$1.js'") });
});
await page.goto('http://bench.invalid/');
await page.evaluate(async () => {
  window.renderGuide = (await import('/tools/guide/render.js')).renderGuide;
});
const timeRender = (text, reps) =>
  page.evaluate(
    ([text, reps]) => {
      const pic = (n) => `./guide/img/en/${n}.webp`;
      for (let i = 0; i < 3; i++) window.renderGuide(text, pic);
      const t0 = performance.now();
      for (let i = 0; i < reps; i++) window.renderGuide(text, pic);
      return (performance.now() - t0) / reps;
    },
    [text, reps],
  );

const manyText = readFileSync(many, 'utf8');
const oursOne = [];
const oursMany = [];
const cmarkProc = [];
const cmarkMany = [];
for (let r = 0; r < runs; r++) {
  oursOne.push(await timeRender(guide, 50));
  oursMany.push(await timeRender(manyText, 1));
  // The process start through hyperfine (no shell), which measures it far more closely than
  // a spawn from here.
  const hf = join(work, 'hf.json');
  execFileSync('hyperfine', ['-N', '-w', '3', '-r', '20', '--export-json', hf, `cmark ${guidePath}`], { stdio: 'ignore' });
  cmarkProc.push(JSON.parse(readFileSync(hf, 'utf8')).results[0].median * 1000);
  const t0 = process.hrtime.bigint();
  execFileSync('cmark', [many], { maxBuffer: 1 << 30 });
  cmarkMany.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
await browser.close();
rmSync(work, { recursive: true, force: true });

const f = (x) => x.toFixed(3);
console.log(`English guide: ${guide.length} characters; ${runs} runs, medians; ${cmark.stdout.trim().split('\n')[0]}`);
console.log(`renderGuide, one guide (Chromium):        ${f(median(oursOne))} ms`);
console.log(`cmark, one guide per process:             ${f(median(cmarkProc))} ms  (ratio ${f(median(oursOne) / median(cmarkProc))}x)`);
console.log(`renderGuide, ${copies} guides in one text:    ${f(median(oursMany))} ms`);
console.log(`cmark, ${copies} guides in one file:          ${f(median(cmarkMany))} ms  (ratio ${f(median(oursMany) / median(cmarkMany))}x)`);
