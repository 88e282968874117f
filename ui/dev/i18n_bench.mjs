// What the 19 other catalogues and guides cost the page's start, for BENCHMARKS.md: the page as
// built (every language bundled) against the same page built with English only, side by side
// in one run, loads alternating, in Chromium. The time is the page's own "qv-first-frame" mark
// (the first frame with the panels listed). Also the sizes of both bundles.
// Usage: node dev/i18n_bench.mjs [RUNS]          (from ui/, after npm ci)
import { spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { brotliCompressSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const UI = new URL('..', import.meta.url).pathname;
const runs = Number(process.argv[2] ?? 15);
const work = mkdtempSync(join(tmpdir(), 'qv-i18n-bench-'));

// Two copies of the page's sources: as they stand, and with English only.
function build(name, englishOnly) {
  const src = join(work, name);
  cpSync(UI, src, { recursive: true, filter: (p) => !p.startsWith(join(UI, 'node_modules')) && !p.startsWith(join(UI, 'dist')) });
  symlinkSync(join(UI, 'node_modules'), join(src, 'node_modules'));
  if (englishOnly) {
    for (const n of readdirSync(join(src, 'assets/i18n'))) if (n !== 'en.json') rmSync(join(src, 'assets/i18n', n));
    for (const n of readdirSync(join(src, 'guide'))) if (n !== 'en.md') rmSync(join(src, 'guide', n));
  }
  const r = spawnSync(process.execPath, ['node_modules/vite/bin/vite.js', 'build', '--logLevel', 'error'], { cwd: src, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`vite build of ${name}: ${r.stderr}`);
  return join(src, 'dist');
}

function sizes(dist) {
  let plain = 0;
  let packed = 0;
  let script = 0;
  const walk = (d) => {
    for (const n of readdirSync(d)) {
      const p = join(d, n);
      if (statSync(p).isDirectory()) walk(p);
      else {
        const b = readFileSync(p);
        plain += b.length;
        packed += brotliCompressSync(b).length;
        if (/^index-.*\.js$/.test(n)) script += b.length;
      }
    }
  };
  walk(dist);
  return { plain, packed, script };
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.webp': 'image/webp', '.woff2': 'font/woff2', '.woff': 'font/woff', '.json': 'application/json' };
function serve(dist) {
  const server = createServer((req, res) => {
    let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (path === '/') path = '/index.html';
    const file = join(dist, path);
    if (!file.startsWith(dist) || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })));
}

const pages = { all: build('all', false), en: build('en', true) };
const size = { all: sizes(pages.all), en: sizes(pages.en) };
const servers = { all: await serve(pages.all), en: await serve(pages.en) };
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const frames = { all: [], en: [] };
for (let i = 0; i < runs + 1; i++) {
  for (const which of i % 2 ? ['all', 'en'] : ['en', 'all']) {
    const ctx = await browser.newContext({ viewport: { width: 1360, height: 860 }, serviceWorkers: 'block' });
    const page = await ctx.newPage();
    await page.goto(servers[which].base + '/');
    await page.waitForFunction(() => performance.getEntriesByName('qv-first-frame').length > 0, null, { timeout: 20000 });
    const t = await page.evaluate(() => performance.getEntriesByName('qv-first-frame')[0].startTime);
    if (i > 0) frames[which].push(t); // the first round warms the disk cache
    await ctx.close();
  }
}
await browser.close();
for (const s of Object.values(servers)) s.close();
rmSync(work, { recursive: true, force: true });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mb = (n) => `${(n / 1e6).toFixed(2)} MB`;
for (const w of ['en', 'all'])
  console.log(
    `${w === 'all' ? 'all 20 languages' : 'English only    '}: first frame median ${median(frames[w]).toFixed(0)} ms (min ${Math.min(...frames[w]).toFixed(0)}, max ${Math.max(...frames[w]).toFixed(0)}, ${runs} loads); main script ${mb(size[w].script)}; page files ${mb(size[w].plain)} plain, ${mb(size[w].packed)} Brotli`,
  );
console.log(`ratio of the medians: ${(median(frames.all) / median(frames.en)).toFixed(3)}×`);
