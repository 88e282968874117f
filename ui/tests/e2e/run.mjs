// The page in Chromium (playwright-core, Debian's /usr/bin/chromium): served from the
// embedded asset table by the test loopback bridge, in browser mode and against the real
// back end. Closes with a plain "N passed, N failed" line. Screenshots of each state go
// to $QV_SHOTS (default: a temporary folder) for a person to look at.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const BRIDGE = process.env.QV_LOOPBACK;
if (!BRIDGE) {
  console.log('QV_LOOPBACK (the loopback bridge executable) is not set');
  console.log('0 passed, 1 failed');
  process.exit(1);
}
const work = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
const SHOTS = process.env.QV_SHOTS ?? join(work, 'shots');
mkdirSync(SHOTS, { recursive: true });
const home = join(work, 'home');
mkdirSync(join(home, '.config'), { recursive: true });
mkdirSync(join(home, '.local/share'), { recursive: true });
mkdirSync(join(work, 'tmp'), { recursive: true });
// A generated folder for the panels: files of known sizes, a sub-folder, a hidden file.
const data = join(home, 'data');
mkdirSync(join(data, 'sub'), { recursive: true });
mkdirSync(join(data, 'gone'), { recursive: true });
writeFileSync(join(data, 'a.txt'), 'x'.repeat(300));
writeFileSync(join(data, 'b.log'), 'y'.repeat(10));
writeFileSync(join(data, 'c10.bin'), Buffer.alloc(5000));
writeFileSync(join(data, 'c9.bin'), Buffer.alloc(20));
writeFileSync(join(data, '.hidden'), 'h');
writeFileSync(join(data, 'sub', 'inner.txt'), 'inner');

function startBridge() {
  const child = spawn(BRIDGE, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local/share'),
      TMPDIR: join(work, 'tmp'),
    },
  });
  return new Promise((resolve, reject) => {
    const rl = createInterface({ input: child.stdout });
    rl.once('line', (line) => {
      const [base, key] = line.trim().split(' ');
      resolve({ base, key, stop: () => child.stdin.end(), child });
    });
    child.once('exit', (code) => reject(new Error(`loopback bridge ended early (${code})`)));
  });
}

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: FLAGS });
const bridge = await startBridge();
const VIEW = { width: 1360, height: 860 };

async function newPage(opts = {}) {
  const context = await browser.newContext({ viewport: VIEW, serviceWorkers: opts.serviceWorkers ?? 'block' });
  if (opts.shellStub) await context.addInitScript({ path: join(dirname(fileURLToPath(import.meta.url)), 'shell_stub.js') });
  if (opts.desktop) {
    await context.addInitScript(
      ([base, key]) => {
        window.__QV_LOOPBACK__ = { key, endpoint: base + '/ipc/', events: base + '/__events?key=' + key };
      },
      [bridge.base, bridge.key],
    );
  }
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  return { context, page, errors };
}

async function booted(page) {
  await page.waitForSelector('.topbar .brand-name', { timeout: 10000 });
  await page.waitForSelector('.panel.left .panel-path');
  await page.waitForSelector('.panel.left.active');
}

const names = (page, side = 'left') =>
  page.locator(`.panel.${side} .rows .row .c-name`).allTextContents();
const cursorName = (page, side = 'left') => page.textContent(`.panel.${side} .row.cursor .c-name, .panel.${side} .row.cursor-idle .c-name`);
async function waitNames(page, expected, side = 'left') {
  await page.waitForFunction(
    ([side, exp]) =>
      JSON.stringify([...document.querySelectorAll(`.panel.${side} .rows .row .c-name`)].map((e) => e.textContent)) === exp,
    [side, JSON.stringify(expected)],
    { timeout: 5000 },
  ).catch(async () => {
    throw new Error(`rows ${JSON.stringify(await names(page, side))}, expected ${JSON.stringify(expected)}`);
  });
}

function assert(cond, what) {
  if (!cond) throw new Error(what);
}

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('boots in browser mode from the embedded table, with the policy header', async () => {
  const { context, page, errors } = await newPage();
  const res = await page.goto(bridge.base + '/');
  await booted(page);
  const csp = res.headers()['content-security-policy'] ?? '';
  assert(csp.startsWith("default-src 'self'; script-src 'self' 'sha256-"), `policy header: ${csp}`);
  assert((csp.match(/'sha256-/g) ?? []).length >= 2, 'script hashes in the policy');
  assert(res.headers()['x-content-type-options'] === 'nosniff', 'nosniff on the page');
  const js = await page.evaluate(() => document.querySelector('script[type=module]').src);
  const jsRes = await context.request.get(js);
  assert(!jsRes.headers()['content-security-policy'], 'no policy header on a script');
  assert(jsRes.headers()['content-type'].startsWith('text/javascript'), 'script content type');
  const fkeys = await page.locator('.fkeys .fkey').count();
  assert(fkeys === 12, `function keys: ${fkeys}`);
  assert((await page.locator('.panel').count()) === 2, 'two panels');
  assert((await page.textContent('.panel.left .panel-path')) === 'C:/', 'browser mode starts in the sandbox');
  await waitNames(page, ['[Backup]', '[Documents]', '[Pictures]', '[Projects]', 'readme.txt']);
  const unknown = await context.request.get(bridge.base + '/no/such/page');
  assert((await unknown.text()).includes('id="app"'), 'an unknown path answers the page');
  await page.screenshot({ path: join(SHOTS, 'browser-boot.png') });
  assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
  await context.close();
});

test('against the real back end: calls need the key, the start folder is listed or its error shown', async () => {
  const { context, page } = await newPage({ desktop: true });
  await page.goto(bridge.base + '/index.html');
  await booted(page);
  const path = await page.textContent('.panel.left .panel-path');
  assert(path === 'C:' + home, `the start folder is the home folder (${path})`);
  // What the back end itself answers for that listing, asked with the key.
  const direct = await page.evaluate(
    async ([key, parts]) => {
      const r = await fetch('/ipc/fs_list', {
        method: 'POST',
        headers: { 'x-qv-key': key, 'content-type': 'application/json' },
        body: JSON.stringify({ drive: 'C', path: parts }),
      });
      return { kind: r.headers.get('x-qv-answer'), text: await r.text() };
    },
    [bridge.key, home.split('/').filter(Boolean)],
  );
  if (direct.kind === 'json') {
    await waitNames(page, ['..', '[data]']);
  } else {
    await page.waitForSelector('.toast.show.error');
    const toast = await page.textContent('.toast');
    assert(toast === direct.text, `the back end's text is shown as it came (${toast} / ${direct.text})`);
  }
  const refused = await page.evaluate(async () => (await fetch('/ipc/fs_info', { method: 'POST', body: '{}' })).status);
  assert(refused === 403, `a call without the key is refused (${refused})`);
  const wrong = await page.evaluate(
    async () => (await fetch('/ipc/fs_info', { method: 'POST', headers: { 'x-qv-key': 'nope' }, body: '{}' })).status,
  );
  assert(wrong === 403, 'a wrong key is refused');
  await page.screenshot({ path: join(SHOTS, 'desktop-boot.png') });
  await context.close();
});

test('panels: cursor, marks, sort, filter, folders, tabs, palette, restart (browser sandbox)', async () => {
  const { context, page, errors } = await newPage();
  await page.goto(bridge.base + '/index.html');
  await booted(page);
  const root = ['[Backup]', '[Documents]', '[Pictures]', '[Projects]', 'readme.txt'];
  await waitNames(page, root);
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  assert((await cursorName(page)) === '[Projects]', 'cursor on Projects');
  await page.keyboard.press('Enter');
  const listing = ['..', 'data.csv', 'hello.js'];
  await waitNames(page, listing);
  assert((await page.textContent('.panel.left .panel-path')) === 'C:/Projects', 'entered Projects');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Insert');
  assert((await cursorName(page)) === 'hello.js', 'Insert moved the cursor down');
  const marked = await page.locator('.panel.left .row.marked .c-name').allTextContents();
  assert(JSON.stringify(marked) === '["data.csv"]', `marked ${marked}`);
  const status = await page.textContent('.panel.left .panel-status');
  assert(status === '1 of 2 marked, 31 B', `status ${status}`);
  await page.screenshot({ path: join(SHOTS, 'panel-marked.png') });
  await page.keyboard.press('Control+F6');
  await waitNames(page, ['..', 'hello.js', 'data.csv']);
  assert((await cursorName(page)) === 'hello.js', 'the cursor stayed on its entry');
  await page.keyboard.press('Control+F3');
  await waitNames(page, listing);
  await page.keyboard.press('Control+Shift+S');
  await page.waitForSelector('.dialog input');
  await page.keyboard.type('.csv');
  await page.keyboard.press('Enter');
  await waitNames(page, ['..', 'data.csv']);
  await page.keyboard.press('Escape');
  await waitNames(page, listing);
  await page.keyboard.press('Backspace');
  await waitNames(page, root);
  assert((await cursorName(page)) === '[Projects]', 'back with the cursor on the folder left');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Space');
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.panel.left .row')].some((r) => r.textContent.startsWith('[Documents]') && r.textContent.includes('143 B')),
  ).catch(async () => {
    throw new Error(`the folder size is shown: ${await page.locator('.panel.left .row').allTextContents()}`);
  });
  assert((await page.textContent('.panel.left .panel-status')) === '1 of 5 marked, 143 B', 'the status counts it');
  await page.keyboard.press('Control+Shift+Z');
  await page.keyboard.press('Control+S');
  await page.keyboard.type('rea');
  assert((await cursorName(page)) === 'readme.txt', 'type-ahead jumps to readme.txt');
  assert((await page.textContent('.panel.left .panel-filter')) === 'search: rea', 'the search text is shown');
  for (let i = 0; i < 3; i++) await page.keyboard.press('Backspace');
  await page.keyboard.type('ic');
  assert((await cursorName(page)) === '[Pictures]', 'then a name containing the text');
  await page.keyboard.press('Escape');
  assert(await page.locator('.panel.left .panel-filter').isHidden(), 'Esc ends the type-ahead');
  await page.keyboard.press('ArrowDown');
  assert((await cursorName(page)) === '[Projects]', 'keys move the cursor again');
  await page.keyboard.press('Alt+ArrowLeft');
  await waitNames(page, listing);
  await page.keyboard.press('Alt+ArrowRight');
  await waitNames(page, root);
  await page.keyboard.press('Home');
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await waitNames(page, listing);
  await page.keyboard.press('Tab');
  assert(await page.locator('.panel.right.active').count(), 'the right panel is active');
  await page.keyboard.press('Control+ArrowUp');
  await page.waitForSelector('.panel.right .tabs .tab.on');
  assert((await page.locator('.panel.right .tabs .tab').count()) === 2, 'two tabs');
  await page.keyboard.press('Control+ArrowDown');
  await page.waitForFunction(() => document.querySelectorAll('.panel.right .tabs .tab').length === 0);
  await page.keyboard.press('Enter');
  await waitNames(page, ['..'], 'right');
  await page.keyboard.press('Tab');
  assert(await page.locator('.panel.left.active').count(), 'back to the left panel');
  // the context menu: keys stay inside it, disabled items are skipped
  await page.locator('.panel.left .row', { hasText: 'hello.js' }).click({ button: 'right' });
  await page.waitForSelector('.ctx-menu');
  assert((await cursorName(page)) === 'hello.js', 'a right click puts the cursor on the row');
  await page.keyboard.press('ArrowDown');
  assert((await page.textContent('.ctx-menu .menu-item.on .mi-title')) === 'Open', 'Down highlights the first item');
  await page.keyboard.press('ArrowDown');
  assert((await page.textContent('.ctx-menu .menu-item.on .mi-title')) === 'Rename', 'the disabled item is skipped');
  await page.screenshot({ path: join(SHOTS, 'context-menu.png') });
  await page.keyboard.press('Escape');
  await page.waitForSelector('.ctx-menu', { state: 'detached' });
  assert((await cursorName(page)) === 'hello.js', 'the keys did not move the panel cursor');
  await page.keyboard.press('Control+=');
  assert((await page.evaluate(() => document.documentElement.style.zoom)) === '1.1', 'Ctrl+= zooms the page in');
  await page.keyboard.press('Control+0');
  assert((await page.evaluate(() => document.documentElement.style.zoom)) === '', 'Ctrl+0 resets the zoom');
  await page.keyboard.press('Control+K');
  await page.waitForSelector('.picker-dlg');
  await page.keyboard.type('hidden');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast.show');
  assert((await page.textContent('.toast')) === 'Hidden files shown.', 'the palette ran the command');
  await page.reload();
  await booted(page);
  await waitNames(page, listing);
  const right = await page.textContent('.panel.right .panel-path');
  assert(right === 'C:/Backup', `the right panel came back (${right})`);
  await page.screenshot({ path: join(SHOTS, 'panel-restored.png') });
  assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
  await context.close();
});

test('through the shell bridge object: 100,000 entries as a virtual list', async () => {
  const { context, page, errors } = await newPage({ shellStub: true });
  await page.goto(bridge.base + '/');
  await booted(page);
  assert((await page.textContent('.skin-label')) === 'Desktop', 'the shell object makes the page a desktop page');
  await waitNames(page, ['..', '[many]']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page
    .waitForFunction(() => document.querySelector('.panel.left .panel-status')?.textContent === '100 000 items', null, { timeout: 15000 })
    .catch(async () => {
      throw new Error(`status ${await page.textContent('.panel.left .panel-status')}, toast ${await page.textContent('.toast')}`);
    });
  const rows = await page.locator('.panel.left .rows .row').count();
  assert(rows > 10 && rows < 120, `only the rows in view exist (${rows})`);
  await page.keyboard.press('End');
  assert((await cursorName(page)) === 'file-099999.dat', 'End reaches the last entry');
  const box = await page.locator('.panel.left .row.cursor').boundingBox();
  const body = await page.locator('.panel.left .panel-body').boundingBox();
  assert(box && box.y + box.height <= body.y + body.height + 1, 'the cursor row is in view');
  for (let i = 0; i < 30; i++) await page.keyboard.press('ArrowUp');
  assert((await cursorName(page)) === 'file-099969.dat', 'Up moves one row at a time');
  await page.keyboard.press('Control+F6');
  await page.keyboard.press('Home');
  assert((await cursorName(page)) === '..', 'Home goes to the parent entry');
  await page.keyboard.press('ArrowDown');
  assert((await cursorName(page)) === 'file-099999.dat', 'sorted by size, largest first');
  await page.keyboard.press('Alt+F2');
  await page.waitForSelector('.picker-dlg .pick-row');
  const drives = await page.locator('.pick-row .pick-label').allTextContents();
  assert(JSON.stringify(drives) === '["C:","E: stick"]', `drive list ${drives}`);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await waitNames(page, ['photo.jpg'], 'right');
  assert((await page.textContent('.panel.right .panel-path')) === 'E:/', 'the right panel is on drive E');
  assert(await page.locator('.panel.right.active').count(), 'and active');
  await page.keyboard.press('Tab');
  await page.keyboard.press('F5');
  await page.waitForSelector('.toast.show.error');
  assert((await page.textContent('.toast')) === 'Copy to other panel is not available yet.', 'an unbuilt command says so');
  await page.screenshot({ path: join(SHOTS, 'virtual-100k.png') });
  assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
  await context.close();
});

test('workspaces: save the layout under a name and open it again', async () => {
  const { context, page, errors } = await newPage();
  await page.goto(bridge.base + '/');
  await booted(page);
  await waitNames(page, ['[Backup]', '[Documents]', '[Pictures]', '[Projects]', 'readme.txt']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await waitNames(page, ['..', 'notes.txt', 'todo.md']);
  await page.keyboard.press('Control+Alt+S');
  await page.waitForSelector('.dialog input');
  assert((await page.inputValue('.dialog input')) === 'Documents', 'the proposed name is the folder');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast.show');
  assert((await page.textContent('.toast')) === 'Workspace "Documents" saved.', 'saved');
  await page.keyboard.press('Backspace');
  await waitNames(page, ['[Backup]', '[Documents]', '[Pictures]', '[Projects]', 'readme.txt']);
  await page.keyboard.press('Control+Alt+O');
  await page.waitForSelector('.picker-dlg .pick-row');
  const rows = await page.locator('.pick-row .pick-label').allTextContents();
  assert(JSON.stringify(rows) === '["Documents","Delete a workspace..."]', `rows ${rows}`);
  await page.keyboard.press('Enter');
  await waitNames(page, ['..', 'notes.txt', 'todo.md']);
  assert((await page.textContent('.toast')) === 'Workspace "Documents" opened.', 'opened');
  assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
  await context.close();
});

test('a form dialog: the refresh interval is asked, clamped and stored', async () => {
  const { context, page } = await newPage();
  await page.goto(bridge.base + '/');
  await booted(page);
  await page.keyboard.press('Control+K');
  await page.waitForSelector('.picker-dlg');
  await page.keyboard.type('refresh the panels');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog input[type=number]');
  assert((await page.inputValue('.dialog input[type=number]')) === '2', 'the form shows the current interval');
  await page.fill('.dialog input[type=number]', '99999.4');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast.show');
  assert((await page.textContent('.toast')) === 'The panels refresh every 3600 seconds.', 'clamped to an hour');
  assert((await page.evaluate(() => localStorage.getItem('tarnwickbole.autoRefreshSecs'))) === '3600', 'stored');
  await context.close();
});

test('the policy blocks an inline script', async () => {
  const { context, page } = await newPage();
  await page.goto(bridge.base + '/');
  await booted(page);
  const r = await page.evaluate(
    () =>
      new Promise((resolve) => {
        let violated = '';
        document.addEventListener('securitypolicyviolation', (e) => (violated = e.violatedDirective));
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.body.append(s);
        const a = document.createElement('div');
        a.setAttribute('onclick', 'window.__handlerRan = true');
        document.body.append(a);
        a.click();
        setTimeout(() => resolve({ ran: !!window.__inlineRan, handler: !!window.__handlerRan, violated }), 200);
      }),
  );
  assert(!r.ran && !r.handler, 'inline code did not run');
  assert(r.violated.startsWith('script-src'), `a script-src violation was reported (${r.violated})`);
  await context.close();
});

test('the service worker serves a later visit when the server is gone', async () => {
  const own = await startBridge();
  const { context, page } = await newPage({ serviceWorkers: 'allow' });
  await page.goto(own.base + '/');
  await booted(page);
  await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, { timeout: 10000 });
  await page.waitForFunction(() => document.documentElement.dataset.offlineReady === 'yes', null, { timeout: 10000 });
  const cacheNames = await page.evaluate(() => caches.keys());
  assert(JSON.stringify(cacheNames) === '["quorvantile-v2"]', `cache names ${cacheNames}`);
  // A POST and a failed answer never enter the cache.
  await page.evaluate(() => fetch('/ipc/fs_info', { method: 'POST', body: '{}' }).catch(() => {}));
  const cached = await page.evaluate(async () => (await (await caches.open('quorvantile-v2')).keys()).map((r) => new URL(r.url).pathname));
  assert(cached.includes('/') || cached.includes('/index.html'), `the page is cached (${cached})`);
  assert(!cached.some((p) => p.startsWith('/ipc/')), 'no command call in the cache');
  own.stop();
  await new Promise((r) => own.child.once('exit', r));
  const direct = await context.request.get(own.base + '/').then(
    () => 'answered',
    () => 'failed',
  );
  assert(direct === 'failed', 'the server is really gone');
  await page.reload();
  await booted(page);
  await page.screenshot({ path: join(SHOTS, 'offline-visit.png') });
  await context.close();
});

test('a confirmation opens from the menu, answers by keyboard and closes', async () => {
  const { context, page } = await newPage();
  await page.goto(bridge.base + '/');
  await booted(page);
  await page.evaluate(() => localStorage.setItem('tarnwickbole.showHidden', 'true'));
  const openReset = async () => {
    await page.keyboard.press('F9');
    await page.waitForSelector('.menu-overlay .menu-drop');
    for (let i = 0; i < 4; i++) await page.keyboard.press('ArrowRight');
    const menu = await page.textContent('.menu-name.on');
    assert(menu === 'Config', `menu ${menu}`);
    await page.keyboard.press('End');
    const item = await page.textContent('.menu-item.on .mi-title');
    assert(item === 'Reset all settings', `item ${item}`);
    await page.screenshot({ path: join(SHOTS, 'menu-overlay.png') });
    await page.keyboard.press('Enter');
    await page.waitForSelector('.overlay .dialog[role=dialog]');
  };
  await openReset();
  const focused = await page.evaluate(() => document.activeElement?.textContent);
  assert(focused === 'Reset', `the primary button has the focus (${focused})`);
  await page.screenshot({ path: join(SHOTS, 'confirm-dialog.png') });
  // Keys do not reach the page behind the dialog: F9 opens no menu.
  await page.keyboard.press('F9');
  assert((await page.locator('.menu-overlay').count()) === 0, 'F9 did not reach the page');
  await page.keyboard.press('Tab');
  assert((await page.evaluate(() => document.activeElement?.textContent)) === 'Cancel', 'Tab moves to Cancel');
  await page.keyboard.press('Tab');
  assert((await page.evaluate(() => document.activeElement?.textContent)) === 'Reset', 'Tab wraps round');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.overlay', { state: 'detached' });
  assert((await page.evaluate(() => localStorage.getItem('tarnwickbole.showHidden'))) === 'true', 'Escape kept the settings');
  assert((await page.evaluate(() => document.activeElement?.id)) === 'app', 'the focus went back to the page');
  await openReset();
  await Promise.all([page.waitForEvent('load'), page.keyboard.press('Enter')]);
  await booted(page);
  assert((await page.evaluate(() => localStorage.getItem('tarnwickbole.showHidden'))) === null, 'Enter reset the settings');
  await context.close();
});

test('the language picker filters by typing and a right-to-left language flips the layout', async () => {
  const { context, page } = await newPage();
  await page.goto(bridge.base + '/');
  await booted(page);
  const ltrBrand = (await page.locator('.brand').boundingBox()).x;
  await page.keyboard.press('Control+Shift+L');
  await page.waitForSelector('.picker-dlg .pick-row');
  await page.keyboard.type('arab');
  const rows = await page.locator('.pick-row').allTextContents();
  assert(rows.length === 1 && rows[0].includes('العربية'), `filtered rows ${rows}`);
  await page.screenshot({ path: join(SHOTS, 'language-picker.png') });
  await Promise.all([page.waitForEvent('load'), page.keyboard.press('Enter')]);
  await booted(page);
  const html = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    rtl: document.documentElement.classList.contains('rtl-text'),
    dir: getComputedStyle(document.body).direction,
  }));
  assert(html.lang === 'ar' && html.rtl && html.dir === 'rtl', `document marks ${JSON.stringify(html)}`);
  const brand = await page.locator('.brand').boundingBox();
  const f1 = await page.locator('.fkey').first().boundingBox();
  const left = await page.locator('.panel.left').boundingBox();
  assert(ltrBrand < 50 && brand.x > VIEW.width / 2, `the brand moved to the right (${brand.x})`);
  assert(f1.x > VIEW.width / 2, 'F1 is at the right');
  assert(left.x > VIEW.width / 2, 'the first panel is at the right');
  await page.screenshot({ path: join(SHOTS, 'rtl-layout.png') });
  await context.close();
});

// The gallery and columns views have their own file.
(await import('./views_e2e.mjs')).register({ test, newPage, booted, bridge, assert, SHOTS, home });

let passed = 0;
let failed = 0;
// QV_E2E_ONLY=text runs only the tests whose name contains the text.
const only = process.env.QV_E2E_ONLY;
for (const t of tests) {
  if (only && !t.name.includes(only)) continue;
  const t0 = Date.now();
  try {
    await t.fn();
    passed++;
    console.log(`ok   ${t.name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${t.name}: ${e instanceof Error ? e.message : e}`);
  }
}
bridge.stop();
await browser.close();
if (!process.env.QV_SHOTS) rmSync(work, { recursive: true, force: true });
else rmSync(home, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
