// The gallery over a folder of large JPEG pictures in Chromium against the loopback bridge,
// paged through with PageDown a screenful at a time as a user looking at them would: at each stop the
// script waits until every tile in view shows its picture and has its poster in ".thumb",
// then scrolls on; timed from Enter on the folder to the last poster. Beside it, in the same
// run, ImageMagick makes the same posters: `mogrify -thumbnail 256x256 -quality 82` of the
// same pictures into another folder. The tiles are 144 pixels wide, so the page's posters
// are 256 pixels too.
// Usage: [QV_BENCH_BEFORE=OTHER_BRIDGE] node dev/gallery_bench.mjs BUILD_DIR [PICTURES] [RUNS]
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, utimesSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { benchSides, openBridge } from './bench_kit.mjs';

const build = process.argv[2] ?? '../build';
const count = Number(process.argv[3] ?? 1000);
const runs = Number(process.argv[4] ?? 1);
const work = mkdtempSync(join(process.env.QV_BENCH_DIR ?? tmpdir(), 'qv-gallery-bench-'));
const source = join(work, 'source');
mkdirSync(source);

// A few distinct photographs' worth of detail (plasma noise compresses like a photo, a
// gradient would not), copied under every name; each copy is its own file to the gallery.
const distinct = Math.min(count, 16);
for (let i = 0; i < distinct; i++)
  execFileSync('/usr/bin/convert', ['-size', '1600x1200', '-seed', String(i + 1), 'plasma:', '-quality', '90', join(source, `base${i}.jpg`)]);
const names = [];
for (let i = 0; i < count; i++) names.push(`IMG_${String(i).padStart(4, '0')}.jpg`);

function freshFolder(name) {
  const dir = join(work, name);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir);
  for (let i = 0; i < count; i++) {
    const p = join(dir, names[i]);
    copyFileSync(join(source, `base${i % distinct}.jpg`), p);
    utimesSync(p, 1_700_000_000 + i, 1_700_000_000 + i);
  }
  return dir;
}

function posters(dir) {
  const t = join(dir, '.thumb');
  if (!existsSync(t)) return new Set();
  const out = new Set();
  for (const n of readdirSync(t)) {
    if (n.includes('.tb-part-') || !n.endsWith('.256.1.jpg')) continue;
    out.add(n.slice(0, n.indexOf('.jpg.') + 4));
  }
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function openSide(bridge) {
  const home = join(work, `home-${Math.random().toString(36).slice(2)}`);
  mkdirSync(home);
  const side = await openBridge(bridge, { HOME: home });
  const measure = async (dir) => {
    const { ctx, page } = await side.openPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // The gallery on the work folder, tiles one size up (144 pixels), then Go to the pictures.
    await page.keyboard.press('Control+G');
    await page.waitForSelector('.dialog input');
    await page.fill('.dialog input', work);
    await page.keyboard.press('Enter');
    await page.waitForFunction((p) => document.querySelector('.panel.left .panel-path')?.textContent === p, 'C:' + work);
    await page.keyboard.press('Control+Shift+F1');
    await page.waitForSelector('.panel.left .th-cell');
    await page.click('.pic-more');
    await page.waitForFunction(() => document.querySelector('.pic-size')?.textContent === '144');
    await page.keyboard.press('Control+G');
    await page.waitForSelector('.dialog input');
    await page.fill('.dialog input', dir);
    const t0 = Date.now();
    await page.keyboard.press('Enter');
    await page.waitForFunction((p) => document.querySelector('.panel.left .panel-path')?.textContent === p, 'C:' + dir);
    const stops = [];
    for (;;) {
      const stop = Date.now();
      // Every tile in view with its picture drawn, and the names in view.
      const shown = async () =>
        page.evaluate(() => {
          const vp = document.querySelector('.panel.left .panel-body');
          const top = vp.getBoundingClientRect().top;
          const bottom = top + vp.clientHeight;
          const inView = [...vp.querySelectorAll('.th-cell')].filter((c) => {
            const r = c.getBoundingClientRect();
            return r.bottom > top && r.top < bottom && c.dataset.name !== '..';
          });
          const ready = inView.every((c) => {
            const img = c.querySelector('img.th-img');
            return img && img.complete && img.naturalWidth > 0;
          });
          return { ready, names: inView.map((c) => c.dataset.name), end: [...vp.querySelectorAll('.th-cell')].pop()?.classList.contains('cur') === true && vp.scrollTop + vp.clientHeight >= vp.scrollHeight - 1, top: vp.scrollTop };
        });
      let s = await shown();
      while (!s.ready || !s.names.every((n) => posters(dir).has(n))) {
        if (Date.now() - stop > 120_000) {
          const have = posters(dir);
          throw new Error(`stalled at ${have.size} posters: ${s.ready ? 'pictures shown' : 'pictures not shown'}, missing ${s.names.filter((n) => !have.has(n)).join(' ')}`);
        }
        await sleep(10);
        s = await shown();
      }
      stops.push(Date.now() - stop);
      if (process.env.QV_BENCH_TRACE) console.log(`stop at ${s.top}: ${s.names[0]} .. ${s.names[s.names.length - 1]} (${s.names.length})`);
      if (s.end) break;
      // PageDown, as a keyboard user pages through: the view follows the cursor. (Scrolling
      // the view alone is undone by the automatic refresh, which brings the cursor back into
      // view whenever the hidden ".thumb" folder changes.)
      await page.keyboard.press('PageDown');
    }
    const ms = Date.now() - t0;
    const made = posters(dir).size;
    await ctx.close();
    if (errors.length) console.log(`page errors: ${errors.join('; ')}`);
    return { ms, made, stops: stops.length };
  };
  return { measure, close: side.close };
}

const opened = [];
for (const [name, bridge] of benchSides(build)) opened.push({ name, side: await openSide(bridge), ms: [] });
const peerMs = [];
for (let r = 0; r < runs; r++) {
  const order = r % 2 ? [...opened].reverse() : opened;
  const peerDir = freshFolder('peer-src');
  const out = join(work, 'peer-out');
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out);
  const t = Date.now();
  execFileSync('/usr/bin/mogrify', ['-path', out, '-thumbnail', '256x256', '-quality', '82', ...names.map((n) => join(peerDir, n))]);
  peerMs.push(Date.now() - t);
  for (const o of order) {
    const dir = freshFolder('pictures');
    const got = await o.side.measure(dir);
    if (got.made !== count) {
      const have = posters(dir);
      throw new Error(`${o.name}: ${got.made} posters of ${count}, missing ${names.filter((n) => !have.has(n)).join(' ')}`);
    }
    console.log(`run ${r + 1} ${o.name}: ${got.ms} ms over ${got.stops} screenfuls; mogrify ${peerMs[r]} ms`);
    o.ms.push(got.ms);
  }
}
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const p = median(peerMs);
const parts = opened.map((o) => `${o.name} median ${median(o.ms)} ms (${(median(o.ms) / p).toFixed(2)}×)`);
console.log(`${count} pictures of 1600×1200 over ${runs} runs: mogrify -thumbnail 256x256 -quality 82 median ${p} ms; gallery scrolled through to the last poster: ${parts.join('; ')}`);
for (const o of opened) await o.side.close();
rmSync(work, { recursive: true, force: true });
