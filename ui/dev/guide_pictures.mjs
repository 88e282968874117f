// The guide's pictures: real screenshots of the built page in Debian's Chromium against the
// loopback bridge (the real back end), over a generated demo home, one set per language.
//   node dev/guide_pictures.mjs [BUILD_DIR] [--only=name,...] [--skip=name,...] [code ...]
// (default: ../build, all 15 pictures, all 20 languages). The guide window shows the pictures
// the build embeds, so a language's first run takes `--skip=guide`, then the page is rebuilt
// and `--only=guide` takes the last one.
// Each picture is taken as PNG and written by cwebp to
// assets/static/guide/img/<code>/<name>.webp, named as the guide's figures. A state the
// script cannot reach stops it with the state's name: nothing is drawn or edited by hand.
// Non-Latin scripts need the Noto fonts (scripts/packages/guide_pictures.txt).
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const UI = new URL('..', import.meta.url).pathname;
const ALL = ['en', 'zh', 'hi', 'es', 'fr', 'ar', 'bn', 'pt', 'ru', 'id', 'ur', 'de', 'ja', 'tr', 'ko', 'vi', 'it', 'pl', 'uk', 'nl'];
const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const only = process.argv.find((a) => a.startsWith('--only='))?.slice(7).split(',') ?? null;
const skip = process.argv.find((a) => a.startsWith('--skip='))?.slice(7).split(',') ?? [];
const build = resolve(args[0] && !/^[a-z]{2}$/.test(args[0]) ? args.shift() : join(UI, '../build'));
const codes = args.length ? args : ALL;
for (const c of codes) if (!ALL.includes(c)) throw new Error(`unknown language ${c}`);
const BRIDGE = join(build, 'tests/qv_loopback_bridge');
if (!existsSync(BRIDGE)) throw new Error(`${BRIDGE} is missing: cmake --build ${build} --target qv_loopback_bridge`);
for (const tool of ['/usr/bin/cwebp', '/usr/bin/chromium']) if (!existsSync(tool)) throw new Error(`${tool} is missing (apt-get install ${tool.endsWith('cwebp') ? 'webp' : 'chromium'})`);

const OUT = join(UI, 'assets/static/guide/img');
const VIEW = { width: 1200, height: 760 };

// The demo home: folders and files a person would have, with plain names that read in any
// language, and one large file for the copy that runs in the background.
// A fixed place, so the paths the pictures show read the same in every language and run.
const work = join(tmpdir(), 'quorvantile-demo');
rmSync(work, { recursive: true, force: true });
mkdirSync(work, { recursive: true });
const home = join(work, 'home');
function demoHome() {
  rmSync(home, { recursive: true, force: true });
  const put = (p, data) => {
    mkdirSync(join(home, p, '..'), { recursive: true });
    writeFileSync(join(home, p), data);
  };
  for (const d of ['.config', '.local/share', 'Music', 'Videos', 'Downloads/setup']) mkdirSync(join(home, d), { recursive: true });
  put('Documents/notes.txt', 'Shopping list\n- bread\n- coffee\n- apples\n\nCall the plumber on Monday.\n'.repeat(3));
  put('Documents/report-2026.txt', Array.from({ length: 60 }, (_, i) => `${String(i + 1).padStart(3)}  Quarterly figures, line ${i + 1}: ${(i * 7919) % 1000} units`).join('\n'));
  put('Documents/budget.csv', 'month,income,costs\nJanuary,3200,2100\nFebruary,3100,2300\nMarch,3400,2050\n');
  put('Documents/letter.md', '# Dear neighbour\n\nThank you for the apples.\n');
  for (let i = 1; i <= 6; i++) put(`Pictures/holiday-${String(i).padStart(2, '0')}.jpg`, Buffer.alloc(180_000 + i * 23_000, i));
  put('Pictures/notes.txt', 'An older copy of the notes.\n');
  put('Projects/site/index.html', '<!doctype html><title>Site</title>\n');
  put('Projects/site/style.css', 'body { margin: 0 }\n');
  put('Projects/todo.txt', 'Finish the guide.\n');
  put('Videos/film.mkv', '');
  truncateSync(join(home, 'Videos/film.mkv'), 1536 << 20);
  put('todo.txt', 'Water the plants.\n');
  put('Downloads/setup/readme.txt', 'Read me first.\n');
}

function startBridge() {
  const child = spawn(BRIDGE, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share'), TMPDIR: work },
  });
  return new Promise((ok, fail) => {
    createInterface({ input: child.stdout }).once('line', (line) => {
      const [base, key] = line.trim().split(' ');
      ok({ base, key, stop: () => child.stdin.end() });
    });
    child.once('exit', (code) => fail(new Error(`loopback bridge ended early (${code})`)));
  });
}

const FLAGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--font-render-hinting=none'];

class Unreached extends Error {}

// Opens the page in the language with the given settings laid over, and waits for both panels.
async function open(browser, bridge, code, settings = {}) {
  const context = await browser.newContext({ viewport: VIEW, deviceScaleFactor: 1, serviceWorkers: 'block', locale: code });
  await context.addInitScript(
    ([base, key, stored]) => {
      window.__QV_LOOPBACK__ = { key, endpoint: base + '/ipc/', events: base + '/__events?key=' + key };
      if (!sessionStorage.getItem('qv-pictures')) {
        sessionStorage.setItem('qv-pictures', '1');
        localStorage.clear();
        for (const [k, v] of Object.entries(stored)) localStorage.setItem('tarnwickbole.' + k, JSON.stringify(v));
      }
    },
    [bridge.base, bridge.key, { lang: code, skin: 'brelvax', seeded: true, ...settings }],
  );
  const page = await context.newPage();
  await page.goto(bridge.base + '/index.html');
  await page.waitForSelector('.panel.left.active .panel-path', { timeout: 15000 });
  const lang = await page.evaluate(() => document.documentElement.lang);
  if (lang !== code) throw new Unreached(`the page came up in ${lang}, not ${code}`);
  return { context, page };
}

const row = (side, name) => `.panel.${side} .rows .row[data-name="${name}"]`;

// The two panels on two folders of the demo home, the cursor on a name of the left one.
async function panels(page, left, right, cursor) {
  const go = async (side, dir) => {
    await page.keyboard.type(`cd ${join(home, dir)}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction(
      ([s, d]) => document.querySelector(`.panel.${s} .panel-path`)?.textContent?.endsWith(d),
      [side, dir.split('/').pop()],
      { timeout: 8000 },
    );
  };
  await page.keyboard.press('Tab');
  await go('right', right);
  await page.keyboard.press('Tab');
  await go('left', left);
  if (cursor) {
    await page.waitForSelector(row('left', cursor), { timeout: 8000 });
    for (let i = 0; i < 40; i++) {
      if ((await page.evaluate(() => document.querySelector('.panel.left .row.cur')?.dataset.name)) === cursor) break;
      await page.keyboard.press('ArrowDown');
    }
  }
}

// The 15 states, each reached from a freshly loaded page by keys, as a person would.
const STATES = [
  ['main', 'the main window', {}, async (page) => {
    await panels(page, 'Documents', 'Pictures', 'notes.txt');
    await page.keyboard.press('Insert');
    await page.keyboard.press('Insert');
  }],
  ['drives', 'the drive list', {}, async (page) => {
    await page.keyboard.press('Alt+F1');
    await page.waitForSelector('.picker-dlg .pick-row', { timeout: 8000 });
  }],
  ['background', 'a background copy', {}, async (page) => {
    await panels(page, 'Videos', 'Downloads', 'film.mkv');
    await page.keyboard.press('F5');
    await page.waitForSelector('.dialog input', { timeout: 8000 });
    await page.keyboard.press('Enter');
    await page.waitForSelector('.job-window', { state: 'attached', timeout: 20000 });
    if (!(await page.locator('.job-window.bg').count())) await page.keyboard.press('F2');
    await page.waitForSelector('.job-tray .job-window.bg', { state: 'attached', timeout: 8000 });
    await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(1000);
    if (!(await page.locator('.job-window.bg').count())) throw new Error('the copy ended before the picture');
  }],
  ['conflict', 'the "File exists" window', {}, async (page) => {
    await panels(page, 'Documents', 'Pictures', 'notes.txt');
    await page.keyboard.press('F5');
    await page.waitForSelector('.dialog input', { timeout: 8000 });
    await page.keyboard.press('Enter');
    await page.waitForSelector('.dialog .conflict', { timeout: 8000 });
  }],
  ['viewer', 'the viewer', {}, async (page) => {
    await panels(page, 'Documents', 'Pictures', 'report-2026.txt');
    await page.keyboard.press('Alt+F3');
    await page.waitForSelector('.overlay.viewer pre.v-text', { timeout: 8000 });
  }],
  ['pack', 'packing', {}, async (page) => {
    await panels(page, 'Documents', 'Projects', 'budget.csv');
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Alt+F5');
    await page.waitForSelector('.dialog input', { timeout: 8000 });
  }],
  ['rename', 'multi-rename', {}, async (page) => {
    await panels(page, 'Pictures', 'Documents', 'holiday-01.jpg');
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Control+M');
    await page.waitForSelector('.mr-dlg input[name="mask"]', { timeout: 8000 });
    await page.fill('.mr-dlg input[name="mask"]', 'trip-[C]');
    await page.waitForTimeout(500);
  }],
  ['menu', 'the menu', {}, async (page) => {
    await panels(page, 'Documents', 'Pictures', 'notes.txt');
    await page.keyboard.press('F9');
    await page.waitForSelector('.menu-overlay .menu-drop', { timeout: 8000 });
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
  }],
  ['skins', 'the skin picker', {}, async (page) => {
    await page.keyboard.press('F10');
    await page.waitForSelector('.picker-dlg .pick-row', { timeout: 8000 });
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(400);
  }],
  ['bright', 'brelvax-light', { skin: 'brelvax-light' }, async (page) => {
    await panels(page, 'Documents', 'Pictures', 'letter.md');
  }],
  ['black', 'tcblack', { skin: 'tcblack' }, async (page) => {
    await panels(page, 'Projects', 'Documents', 'todo.txt');
  }],
  ['matrix', 'matrix', { skin: 'matrix' }, async (page) => {
    await panels(page, 'Documents', 'Projects', 'notes.txt');
    await page.waitForTimeout(800);
  }],
  ['language', 'the language picker', {}, async (page) => {
    await page.keyboard.press('Control+Shift+L');
    await page.waitForSelector('.picker-dlg .pick-row', { timeout: 8000 });
  }],
  ['help', 'the shortcut list', {}, async (page) => {
    await page.keyboard.press('F1');
    await page.waitForSelector('.help-body table.keys', { timeout: 8000 });
  }],
  ['guide', 'the guide window', {}, async (page) => {
    await page.keyboard.press('Shift+F1');
    await page.waitForSelector('.guide-dlg .guide-content img', { timeout: 8000 });
    const first = await page.waitForFunction(
      () => {
        const img = document.querySelector('.guide-dlg .guide-content img');
        return img && img.complete ? { ok: img.naturalWidth > 0, src: img.getAttribute('src') } : null;
      },
      null,
      { timeout: 8000 },
    );
    const r = await first.jsonValue();
    if (!r.ok) throw new Error(`the build does not embed ${r.src} yet: rebuild the page, then run again with --only=guide`);
  }],
];

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS });
let failed = null;
let made = 0;
try {
  for (const code of codes) {
    mkdirSync(join(OUT, code), { recursive: true });
    for (const [name, what, settings, reach] of STATES) {
      if ((only && !only.includes(name)) || skip.includes(name)) continue;
      // A fresh home and back end per picture, so no state leaks from one into the next.
      demoHome();
      const bridge = await startBridge();
      const { context, page } = await open(browser, bridge, code, settings).catch((e) => {
        throw new Unreached(`${code}: ${what}: the page did not start (${e.message})`);
      });
      try {
        await reach(page);
        await page.waitForTimeout(250);
        const png = join(work, `${code}-${name}.png`);
        await page.screenshot({ path: png });
        const out = join(OUT, code, `${name}.webp`);
        const r = spawnSync('/usr/bin/cwebp', ['-quiet', '-q', '78', '-m', '6', png, '-o', out], { encoding: 'utf8' });
        if (r.status !== 0) throw new Error(`cwebp: ${r.stderr}`);
        made++;
        console.log(`${code}/${name}.webp  ${readFileSync(out).length} bytes`);
      } catch (e) {
        await page.screenshot({ path: join(work, `unreached-${code}-${name}.png`) }).catch(() => null);
        throw new Unreached(`${code}: could not reach ${what} (${name}): ${e.message}; last screen in ${work}`);
      } finally {
        await context.close();
        bridge.stop();
      }
    }
  }
} catch (e) {
  failed = e;
} finally {
  await browser.close();
}
if (failed) {
  console.log(String(failed.message ?? failed));
  process.exit(1);
}
rmSync(work, { recursive: true, force: true });
console.log(`${made} pictures written under ${OUT}`);
