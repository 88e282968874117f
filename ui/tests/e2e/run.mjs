// The page in Chromium (playwright-core, Debian's /usr/bin/chromium): served from the
// embedded asset table by the test loopback bridge, in browser mode and against the real
// back end. Closes with a plain "N passed, N failed" line. Screenshots of each state go
// to $QV_SHOTS (default: a temporary folder) for a person to look at.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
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
  if (opts.init) await context.addInitScript(opts.init);
  if (opts.shellStub) await context.addInitScript({ path: join(dirname(fileURLToPath(import.meta.url)), 'shell_stub.js') });
  if (opts.desktop) {
    // opts.loopback adds to what the page is told of the bridge ({ socket: '' }: calls by fetch).
    await context.addInitScript(
      ([base, key, more]) => {
        window.__QV_LOOPBACK__ = { key, endpoint: base + '/ipc/', events: base + '/__events?key=' + key, ...more };
      },
      [bridge.base, bridge.key, opts.loopback ?? {}],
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
  page.evaluate((side) => [...document.querySelectorAll(`.panel.${side} .rows .row`)].map((r) => r.dataset.name), side);
const cursorName = (page, side = 'left') => page.evaluate((side) => document.querySelector(`.panel.${side} .row.cur`)?.dataset.name ?? null, side);
async function waitNames(page, expected, side = 'left') {
  await page.waitForFunction(
    ([side, exp]) =>
      JSON.stringify([...document.querySelectorAll(`.panel.${side} .rows .row`)].map((e) => e.dataset.name)) === exp,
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
// Each test belongs to a part: "core" here, else the file that registered it ("views" for
// views_e2e.mjs); QV_E2E_PART=name,... runs only those parts (CTest runs each part alone).
let part = 'core';
const test = (name, fn) => tests.push({ name, fn, part });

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
  await waitNames(page, ['Backup', 'Documents', 'Pictures', 'Projects', 'readme.txt']);
  const unknown = await context.request.get(bridge.base + '/no/such/page');
  assert((await unknown.text()).includes('id="app"'), 'an unknown path answers the page');
  await page.screenshot({ path: join(SHOTS, 'browser-boot.png') });
  assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
  await context.close();
});

test('against the real back end: calls need the key, the start folder is listed or its error shown', async () => {
  const { context, page } = await newPage({ desktop: true });
  // What the back end itself answers for the listing of the home folder, asked with the key.
  const answer = await context.request.post(bridge.base + '/ipc/fs_list', {
    headers: { 'x-qv-key': bridge.key, 'content-type': 'application/json' },
    data: JSON.stringify({ drive: 'C', path: home.split('/').filter(Boolean) }),
  });
  const direct = { kind: answer.headers()['x-qv-answer'], text: await answer.text() };
  await page.goto(bridge.base + '/index.html');
  if (direct.kind === 'json') {
    await booted(page);
    const path = await page.textContent('.panel.left .panel-path');
    assert(path === 'C:' + home, `the start folder is the home folder (${path})`);
    await waitNames(page, ['..', 'data']);
  } else {
    // A start folder that cannot be listed ends the start with the back end's text as it came.
    await page.waitForFunction((t) => document.getElementById('app')?.textContent === 'Quorvantile failed to start: ' + t, direct.text);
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

test("the bridge's socket: the key on the handshake and on every call, each call's channel messages and end ahead of its answer, errors, bytes both ways", async () => {
  const dir = join(work, 'socket');
  mkdirSync(dir, { recursive: true });
  // Files of a few pieces each, copied side by side: their progress messages and their
  // answers interleave on the one socket, the last messages just before their answers.
  const sizes = [0, 1, 65536, 3 << 20, (9 << 20) + 7, 5 << 20, 100, 1 << 20];
  sizes.forEach((n, i) => writeFileSync(join(dir, `s${i}.bin`), Buffer.alloc(n, i + 1)));
  writeFileSync(join(dir, 'large.bin'), Buffer.from(Array.from({ length: 300001 }, (_, i) => (i * 13) % 251)));
  const loc = (name) => [...dir.split('/').filter(Boolean), name];
  const { context, page } = await newPage({ desktop: true });
  await page.goto(bridge.base + '/index.html');
  await booted(page);
  const out = await page.evaluate(
    async ([srcs, dsts, wrote, large]) => {
      const lb = window.__QV_LOOPBACK__;
      const url = (key) => lb.endpoint.replace(/^http/, 'ws').replace(/ipc\/?$/, '') + '__socket?key=' + key;
      const opens = (ws) => new Promise((r) => ((ws.onopen = () => r(true)), (ws.onclose = () => r(false))));
      const refused = !(await opens(new WebSocket(url('0'.repeat(32)))));
      const ws = new WebSocket(url(lb.key));
      ws.binaryType = 'arraybuffer';
      await opens(ws);
      const seen = new Map(); // channel -> its deliveries in arrival order
      const answers = new Map();
      const done = new Map();
      const utf8 = new TextDecoder();
      let bytesFor = null;
      ws.onmessage = (ev) => {
        if (bytesFor !== null) {
          answers.set(bytesFor, { kind: 'bytes', bytes: [...new Uint8Array(ev.data)] });
          done.get(bytesFor)();
          bytesFor = null;
          return;
        }
        const b = new Uint8Array(ev.data);
        const tag = String.fromCharCode(b[0]);
        if (tag === 'D') {
          for (const d of JSON.parse(utf8.decode(b.subarray(1)))) {
            if (!seen.has(d.channel)) seen.set(d.channel, []);
            seen.get(d.channel).push(d);
          }
          return;
        }
        const id = new DataView(ev.data).getUint32(1, true);
        if (tag === 'B') {
          bytesFor = id;
          return;
        }
        // What the call's channel (numbered as the call) had delivered when its answer came.
        answers.set(id, { kind: tag, text: utf8.decode(b.subarray(5)), before: seen.get(id) ?? [] });
        done.get(id)();
      };
      let next = 1;
      const call = (command, args, key = lb.key, body = null, headers = {}) => {
        const id = next++;
        const p = new Promise((r) => done.set(id, r)).then(() => answers.get(id));
        ws.send(JSON.stringify({ id, key, command, headers, ...(body ? { bytes: true } : { args }) }));
        if (body) ws.send(body);
        return p;
      };
      const copied = await Promise.all(
        srcs.map((fp, i) => call('fs_copy', { fd: 'C', fp, td: 'C', tp: dsts[i], op: 4242 + i, progress: `__CHANNEL__:${i + 1}` })),
      );
      const wrongKey = await call('fs_info', {}, 'nope');
      const unknown = await call('qv_no_such_command', {});
      const failed = await call('fs_list', { drive: 'C', path: ['no', 'such', 'place'] });
      const body = new Uint8Array(70000).map((_, i) => (i * 7) & 255);
      const tb = encodeURIComponent(JSON.stringify({ drive: 'C', path: wrote, tag: 'sockettest', append: false, last: true, mtime: Date.now() }));
      const write = await call('fs_write', null, lb.key, body, { 'x-tb': tb });
      const read = await call('fs_read', { drive: 'C', path: wrote, limit: null });
      const same = read.kind === 'bytes' && read.bytes.length === body.length && read.bytes.every((v, i) => v === body[i]);
      // A large answer waits to be fetched once, with the key.
      const big = await call('fs_read', { drive: 'C', path: large, limit: null });
      const at = lb.endpoint.replace(/ipc\/?$/, '') + '__answer/' + big.text;
      const keyless = (await fetch(at)).status;
      const got = await fetch(at, { headers: { 'x-qv-key': lb.key } });
      const bigBytes = new Uint8Array(await got.arrayBuffer());
      const again = (await fetch(at, { headers: { 'x-qv-key': lb.key } })).status;
      const bigSame = bigBytes.length === 300001 && bigBytes.every((v, i) => v === (i * 13) % 251);
      return { refused, copied, wrongKey, unknown, failed, write: write.kind, same, big: [big.kind, keyless, got.status, again, bigSame] };
    },
    [sizes.map((_, i) => loc(`s${i}.bin`)), sizes.map((_, i) => loc(`t${i}.bin`)), loc('w.bin'), loc('large.bin')],
  );
  assert(JSON.stringify(out.big) === '["F",403,200,404,true]', `a large answer fetched once with the key (${out.big})`);
  assert(out.refused, 'a socket without the key is refused');
  out.copied.forEach((a, i) => {
    assert(a.kind === 'J', `copy ${i}: ${a.kind} ${a.text}`);
    const d = a.before;
    const last = d[d.length - 1];
    assert(last && last.end === true, `copy ${i}: its channel ended before the answer (${JSON.stringify(d.slice(-2))})`);
    assert(d.every((x, k) => x.index === k), `copy ${i}: the deliveries in order (${d.map((x) => x.index)})`);
    // Every byte the copy reported had reached the page when its answer did.
    const reported = d.reduce((sum, x) => sum + (typeof x.message === 'number' ? x.message : 0), 0);
    assert(reported === sizes[i], `copy ${i}: ${reported} of ${sizes[i]} bytes reported before the answer`);
    assert(statSync(join(dir, `t${i}.bin`)).size === sizes[i], `copy ${i} copied`);
  });
  assert(out.wrongKey.kind === 'E' && out.wrongKey.text === 'Forbidden', `a call with a wrong key: ${JSON.stringify(out.wrongKey)}`);
  assert(out.unknown.kind === 'E' && out.unknown.text === 'Command qv_no_such_command not found', `unknown: ${out.unknown.text}`);
  assert(out.failed.kind === 'E' && out.failed.text.length > 0, `a failing call answers its error (${JSON.stringify(out.failed)})`);
  assert(out.write === 'J' && out.same, `a raw body written and read back as bytes (${out.write}, ${out.same})`);
  await context.close();
});

test('panels: cursor, marks, sort, filter, folders, tabs, palette, restart (browser sandbox)', async () => {
  const { context, page, errors } = await newPage();
  await page.goto(bridge.base + '/index.html');
  await booted(page);
  const root = ['Backup', 'Documents', 'Pictures', 'Projects', 'readme.txt'];
  await waitNames(page, root);
  for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown');
  assert((await cursorName(page)) === 'Projects', 'cursor on Projects');
  await page.keyboard.press('Enter');
  const listing = ['..', 'data.csv', 'hello.js'];
  await waitNames(page, listing);
  assert((await page.textContent('.panel.left .panel-path')) === 'C:/Projects', 'entered Projects');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Insert');
  assert((await cursorName(page)) === 'hello.js', 'Insert moved the cursor down');
  const marked = await page.evaluate(() => [...document.querySelectorAll('.panel.left .row.sel')].map((r) => r.dataset.name));
  assert(JSON.stringify(marked) === '["data.csv"]', `marked ${marked}`);
  const status = await page.textContent('.panel.left .panel-status');
  assert(status === '31 B marked in 1 files, 0 folders', `status ${status}`);
  await page.screenshot({ path: join(SHOTS, 'panel-marked.png') });
  await page.keyboard.press('Control+F6');
  await waitNames(page, ['..', 'hello.js', 'data.csv']);
  assert((await cursorName(page)) === 'hello.js', 'the cursor stayed on its entry');
  await page.keyboard.press('Control+F3');
  await waitNames(page, listing);
  // The quick filter lives in the command line: typed characters filter at once, a second
  // Ctrl+Shift+S keeps the filter, Esc clears it.
  await page.keyboard.press('Control+Shift+S');
  await page.waitForSelector('.cmdline.quick');
  assert((await page.textContent('.cmdline .cmd-prompt')) === 'filter> ', 'the filter prompt');
  await page.keyboard.type('.csv');
  await waitNames(page, ['..', 'data.csv']);
  await page.keyboard.press('Control+Shift+S');
  await page.waitForSelector('.cmdline:not(.quick)');
  await waitNames(page, ['..', 'data.csv']);
  await page.keyboard.press('Escape');
  await waitNames(page, listing);
  await page.keyboard.press('Backspace');
  await waitNames(page, root);
  assert((await cursorName(page)) === 'Projects', 'back with the cursor on the folder left');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Space');
  await page.waitForFunction(() =>
    [...document.querySelectorAll('.panel.left .rows .row')].some((r) => r.dataset.name === 'Documents' && r.querySelector('.c-size').textContent === '143 B'),
  ).catch(async () => {
    throw new Error(`the folder size is shown: ${await page.locator('.panel.left .row').allTextContents()}`);
  });
  assert((await page.textContent('.panel.left .panel-status')) === '143 B marked in 0 files, 1 folders', 'the status counts it');
  await page.keyboard.press('Control+Shift+Z');
  await page.keyboard.press('Control+S');
  await page.keyboard.type('rea');
  assert((await cursorName(page)) === 'readme.txt', 'type-ahead jumps to readme.txt');
  assert((await page.textContent('.panel.left .panel-filter')) === 'search: rea', 'the search text is shown');
  for (let i = 0; i < 3; i++) await page.keyboard.press('Backspace');
  await page.keyboard.type('ic');
  assert((await cursorName(page)) === 'Pictures', 'then a name containing the text');
  await page.keyboard.press('Escape');
  assert(await page.locator('.panel.left .panel-filter').isHidden(), 'Esc ends the type-ahead');
  await page.keyboard.press('ArrowDown');
  assert((await cursorName(page)) === 'Projects', 'keys move the cursor again');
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
  // A first start opened the right panel on Documents: back to the root, the cursor on top.
  assert((await page.textContent('.panel.right .panel-path')) === 'C:/Documents', 'the right panel started in Documents');
  await page.keyboard.press('Backspace');
  await waitNames(page, root, 'right');
  await page.keyboard.press('Home');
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
  await page.locator('.panel.left .rows .row[data-name="hello.js"]').click({ button: 'right' });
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
  // A toast of an earlier step can still be up; the command's own replaces it.
  await page
    .waitForFunction(() => document.querySelector('.toast.show')?.textContent === 'Hidden files shown.', null, { timeout: 10000 })
    .catch(() => {});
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
  assert((await page.textContent('.skin-label')) === 'Brelvax Blue (default)', 'the shell object makes the page a desktop page');
  await waitNames(page, ['..', 'many']);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page
    .waitForFunction(() => document.querySelector('.panel.left .panel-status')?.textContent.startsWith('100 000 files ('), null, { timeout: 15000 })
    .catch(async () => {
      throw new Error(`status ${await page.textContent('.panel.left .panel-status')}, toast ${await page.textContent('.toast')}`);
    });
  const rows = await page.locator('.panel.left .rows .row').count();
  assert(rows > 10 && rows < 120, `only the rows in view exist (${rows})`);
  await page.keyboard.press('End');
  assert((await cursorName(page)) === 'file-099999.dat', 'End reaches the last entry');
  const box = await page.locator('.panel.left .row.cur').boundingBox();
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
  assert(JSON.stringify(drives) === '["C:","E: stick","Home folder","Connect to a server..."]', `drive list ${drives}`);
  const hints = await page.locator('.pick-row .pick-hint').allTextContents();
  assert(JSON.stringify(hints) === JSON.stringify(['system root  /', 'volume', 'C:\\big', 'SFTP, FTP, WebDAV  (Ctrl+F)']), `drive hints ${hints}`);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await waitNames(page, ['photo.jpg'], 'right');
  assert((await page.textContent('.panel.right .panel-path')) === 'E:/', 'the right panel is on drive E');
  assert(await page.locator('.panel.right.active').count(), 'and active');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Alt+F5');
  await page.waitForSelector('.dialog');
  assert((await page.textContent('.dialog .dlg-title')).includes('Pack (Alt+F5)'), 'Alt+F5 asks how to pack');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.dialog', { state: 'detached' });
  await page.screenshot({ path: join(SHOTS, 'virtual-100k.png') });
  assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
  await context.close();
});

// What the rows of a panel show: name parts, cells and classes.
const rowInfo = (page, side = 'left') =>
  page.evaluate(
    (side) =>
      [...document.querySelectorAll(`.panel.${side} .rows .row`)].map((r) => ({
        name: r.dataset.name,
        cls: r.className,
        nm: r.querySelector('.nm')?.textContent ?? null,
        pre: r.querySelector('.nm-pre')?.textContent ?? '',
        ext: r.querySelector('.c-ext')?.textContent ?? null,
        size: r.querySelector('.c-size')?.textContent ?? null,
        dimSize: !!r.querySelector('.c-size.dim'),
        date: r.querySelector('.c-date')?.textContent ?? null,
        cells: [...r.children].slice(4).map((c) => c.textContent),
        chips: [...r.querySelectorAll('.tag-chip')].map((c) => c.textContent + (c.classList.contains('on') ? '*' : '')),
        badge: [...(r.querySelector('.git-badge')?.classList ?? [])].find((c) => c.startsWith('git-') && c !== 'git-badge') ?? null,
        tagTint: r.style.getPropertyValue('--tag-tint'),
        gitTint: r.style.getPropertyValue('--git-tint'),
        selected: r.getAttribute('aria-selected'),
        role: r.getAttribute('role'),
      })),
    side,
  );
const headTexts = (page, side = 'left') =>
  page.evaluate((side) => [...document.querySelectorAll(`.panel.${side} .row.head > span`)].map((s) => s.textContent + (s.classList.contains('sorted') ? '*' : '')), side);

async function runPalette(page, text) {
  await page.keyboard.press('Control+K');
  await page.waitForSelector('.picker-dlg');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

test('list view: cells, classes, header sort, inline rename, custom columns and folder-view rules (browser sandbox)', async () => {
  const { context, page, errors } = await newPage();
  await page.goto(bridge.base + '/');
  await booted(page);
  await waitNames(page, ['Backup', 'Documents', 'Pictures', 'Projects', 'readme.txt']);
  assert(JSON.stringify(await headTexts(page)) === '["Name ▲*","Ext.","Size","Modified"]', `header ${await headTexts(page)}`);
  // The signs are drawn by the one face named for them, so the engine never walks the stack for them.
  const signFaces = await page.evaluate(() =>
    ['.panel.left .row.head .sign', '.panel.left .sort-dir', '.panel.left .gallery-button'].map((q) => {
      const el = document.querySelector(q);
      return el ? getComputedStyle(el).fontFamily.split(',')[0].replace(/["']/g, '').trim() : 'missing ' + q;
    }),
  );
  assert(signFaces.every((f) => f === 'Quorvantile Signs'), `the signs' face ${JSON.stringify(signFaces)}`);
  let rows = await rowInfo(page);
  const readme = rows.find((r) => r.name === 'readme.txt');
  assert(readme.nm === 'readme' && readme.ext === 'txt' && /^\d+ B$/.test(readme.size) && readme.date !== '', `file cells ${JSON.stringify(readme)}`);
  const backup = rows[0];
  assert(backup.nm === 'Backup' && backup.ext === '' && backup.size === '‹dir›' && backup.dimSize, `folder cells ${JSON.stringify(backup)}`);
  assert(backup.cls === 'row cur dir' && rows[1].cls === 'row dir alt' && readme.cls === 'row', `classes ${rows.map((r) => r.cls)}`);
  assert(rows.every((r) => r.role === 'option' && r.selected === 'false'), 'rows are options, none selected');
  const h = await page.locator('.panel.left .rows .row').first().boundingBox();
  assert(Math.round(h.height) === 27, `rows are 27 px high (${h.height})`);
  // Clicking a column head sorts by it; size starts descending, the folders stay first.
  await page.click('.panel.left .row.head .c-size');
  await waitNames(page, ['Backup', 'Documents', 'Pictures', 'Projects', 'readme.txt']);
  assert(JSON.stringify(await headTexts(page)) === '["Name","Ext.","Size ▼*","Modified"]', `header after the click ${await headTexts(page)}`);
  await page.click('.panel.left .row.head .c-name');
  assert((await headTexts(page))[0] === 'Name ▲*', 'back to the name');
  // Insert marks the row: only its classes change.
  await page.keyboard.press('End');
  await page.keyboard.press('Insert');
  rows = await rowInfo(page);
  assert(rows[4].cls === 'row cur sel' && rows[4].selected === 'true', `marked row ${rows[4].cls}`);
  await page.keyboard.press('Control+Shift+Z');
  await page.screenshot({ path: join(SHOTS, 'list-view.png') });

  // F2 renames in place: the stem is selected, keys stay in the field, Enter keeps.
  await page.keyboard.press('F2');
  await page.waitForSelector('.panel.left .row.cur .nm-edit');
  const field = await page.evaluate(() => {
    const i = document.querySelector('.nm-edit');
    return { v: i.value, a: i.selectionStart, b: i.selectionEnd, label: i.getAttribute('aria-label'), focused: document.activeElement === i };
  });
  assert(JSON.stringify(field) === '{"v":"readme.txt","a":0,"b":6,"label":"Rename","focused":true}', `field ${JSON.stringify(field)}`);
  await page.screenshot({ path: join(SHOTS, 'list-rename.png') });
  await page.keyboard.type('guide');
  await page.keyboard.press('Enter');
  await waitNames(page, ['Backup', 'Documents', 'Pictures', 'Projects', 'guide.txt']);
  assert((await cursorName(page)) === 'guide.txt', 'the cursor is on the new name');
  // Esc drops the edit; a taken name is refused and nothing changes.
  await page.keyboard.press('F2');
  await page.waitForSelector('.nm-edit');
  await page.keyboard.type('zzz');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.nm-edit', { state: 'detached' });
  await waitNames(page, ['Backup', 'Documents', 'Pictures', 'Projects', 'guide.txt']);
  await page.keyboard.press('F2');
  await page.waitForSelector('.nm-edit');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('Backup');
  await page.keyboard.press('Tab');
  await page.waitForSelector('.toast.show.error');
  assert((await page.textContent('.toast')) === '"Backup" already exists.', `toast ${await page.textContent('.toast')}`);
  await waitNames(page, ['Backup', 'Documents', 'Pictures', 'Projects', 'guide.txt']);
  // A long press on a name opens the field too; a press elsewhere in the list keeps it.
  const target = page.locator('.panel.left .row[data-name="Pictures"] .nm');
  const tb = await target.boundingBox();
  await page.mouse.move(tb.x + 5, tb.y + 5);
  await page.mouse.down();
  await page.waitForSelector('.panel.left .row[data-name="Pictures"] .nm-edit', { timeout: 2000 });
  await page.mouse.up();
  assert((await page.inputValue('.nm-edit')) === 'Pictures', 'a folder keeps its whole name');
  await page.keyboard.press('End');
  await page.keyboard.type(' 2024');
  const other = await page.locator('.panel.left .row[data-name="Backup"] .c-date').boundingBox();
  await page.mouse.click(other.x + 5, other.y + 5);
  await waitNames(page, ['Backup', 'Documents', 'Pictures 2024', 'Projects', 'guide.txt']);

  // Custom columns: the form, the headers that follow, the setting.
  await runPalette(page, 'custom columns');
  await page.waitForSelector('.dialog input[type=checkbox]');
  const boxes = await page.locator('.dialog .row-chk span').allTextContents();
  assert(boxes.length === 6 && boxes[0] === 'Dimensions (image width × height)', `check boxes ${boxes}`);
  await page.check('.dialog input[name=owner]');
  await page.check('.dialog input[name=tags]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog', { state: 'detached' });
  assert(JSON.stringify(await headTexts(page, 'right')) === '["Name ▲*","Ext.","Size","Modified","Owner","Tags"]', `both panels ${await headTexts(page, 'right')}`);
  assert((await page.evaluate(() => localStorage.getItem('tarnwickbole.columns'))) === '["owner","tags"]', 'stored');
  const grid = await page.evaluate(() => document.querySelector('.panel.left').style.getPropertyValue('--grid-cols'));
  assert(grid === 'minmax(0, 1fr) var(--col-ext, 54px) 84px 142px 92px 140px', `grid ${grid}`);
  rows = await rowInfo(page);
  assert(rows.every((r) => r.cells.length === 2), 'every row has the two extra cells');

  // Folder-view rules: add one, see its summary, delete it.
  await runPalette(page, 'folder views');
  await page.waitForSelector('.picker-dlg .pick-row');
  assert(JSON.stringify(await page.locator('.pick-row .pick-label').allTextContents()) === '["Add a rule..."]', 'no rules yet');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog input[name=pattern]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast.show.error');
  assert((await page.textContent('.toast')) === 'The pattern cannot be empty.', 'a blank pattern is refused');
  await page.waitForSelector('.picker-dlg .pick-row');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog input[name=pattern]');
  await page.fill('.dialog input[name=pattern]', '  node_modules ');
  await page.selectOption('.dialog select[name=view]', 'thumbs');
  await page.selectOption('.dialog select[name=dir]', 'desc');
  await page.screenshot({ path: join(SHOTS, 'folder-view-form.png') });
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('.picker-dlg .pick-row').length === 2);
  const hint = await page.textContent('.pick-row .pick-hint');
  assert(hint === 'Thumbnails · Descending', `summary ${hint}`);
  const stored = await page.evaluate(() => localStorage.getItem('tarnwickbole.folderViews'));
  assert(stored === '[{"pattern":"node_modules","view":"thumbs","asc":false}]', `stored rule ${stored}`);
  // Choosing the rule offers Edit: the form comes back filled, a change is saved.
  await page.keyboard.press('Home');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog button.danger');
  await page.click('.dialog button.primary');
  await page.waitForSelector('.dialog input[name=pattern]');
  assert((await page.inputValue('.dialog input[name=pattern]')) === 'node_modules', 'the form shows the rule');
  assert((await page.inputValue('.dialog select[name=dir]')) === 'desc', 'with its direction');
  await page.selectOption('.dialog select[name=sort]', 'size');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.picker-dlg .pick-row .pick-hint')?.textContent === 'Thumbnails · Sort by Size · Descending');
  await page.keyboard.press('Home');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dialog button.danger');
  await page.click('.dialog button.danger');
  await page.waitForFunction(() => document.querySelectorAll('.picker-dlg .pick-row').length === 1);
  assert((await page.evaluate(() => localStorage.getItem('tarnwickbole.folderViews'))) === '[]', 'deleted');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.picker-dlg', { state: 'detached' });
  assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
  await context.close();
});

// Extra answers for the shell stub: a git work tree with metadata, a folder of 5001
// files, and the calls the page made.
function stubRepo() {
  const now = Date.UTC(2026, 0, 2, 3, 4);
  const f = (name, size, extra = {}) => ({ name, isDir: false, size, mtime: now, hidden: false, ...extra });
  const repo = [
    { name: 'build', isDir: true, size: 0, mtime: now, hidden: false },
    f('app.ts', 400),
    f('lib.ts', 300),
    f('new.ts', 200),
    f('notes.md', 100),
    f('clean.txt', 50),
    f('photo.png', 9000),
    f('link.txt', 1, { link: true }),
  ];
  const status = { build: '!!', 'app.ts': ' M', 'lib.ts': 'M ', 'new.ts': 'A ', 'notes.md': '??', 'clean.txt': '', 'photo.png': ' D', 'link.txt': 'UU' };
  const meta = (name) => ({
    name,
    owner: 'alice',
    links: name === 'app.ts' ? 2 : 1,
    width: name === 'photo.png' ? 640 : null,
    height: name === 'photo.png' ? 480 : null,
    tags: name === 'photo.png' ? ['red', 'blue'] : name === 'notes.md' ? ['blue'] : [],
  });
  window.__calls = [];
  window.__QV_STUB_EXTRA__ = async (cmd, args) => {
    const p = (args?.path ?? []).join('/');
    if (['git_dir', 'git_files', 'fs_meta', 'fs_rename'].includes(cmd)) window.__calls.push(`${cmd} ${p || args.fp?.join('/')}`);
    if (cmd === 'drag_start') {
      window.__calls.push(`drag_start ${args.paths.join(',')}`);
      return null;
    }
    if (cmd === 'fs_list' && p === 'big')
      return [
        { name: 'many', isDir: true, size: 0, mtime: now },
        { name: 'repo', isDir: true, size: 0, mtime: now },
        { name: 'huge', isDir: true, size: 0, mtime: now },
      ];
    if (cmd === 'fs_list' && p === 'big/repo') return repo;
    if (cmd === 'fs_list' && p === 'big/huge') return Array.from({ length: 5001 }, (_, i) => f(`h${i}.txt`, i));
    if (cmd === 'git_dir') {
      if (!p.startsWith('big/repo') && !p.startsWith('big/huge')) throw 'Not a git repository';
      return { branch: 'main', changed: 2, untracked: 1 };
    }
    if (cmd === 'git_files') return args.names.map((n) => ({ name: n, status: status[n] ?? '' }));
    if (cmd === 'fs_meta') return args.names.map(meta);
    if (cmd === 'fs_abs') return '/' + p;
    return undefined;
  };
  localStorage.setItem('tarnwickbole.columns', JSON.stringify(['dim', 'owner', 'links', 'tags', 'git', 'hash']));
}

test('list view through the shell bridge object: git chip and badges, metadata, tag chips and filter, per-key cost', async () => {
  const { context, page, errors } = await newPage({ shellStub: true, init: stubRepo });
  await page.goto(bridge.base + '/');
  await booted(page);
  await waitNames(page, ['..', 'huge', 'many', 'repo']);
  assert(await page.locator('.panel.left .git-chip').isHidden(), 'outside a work tree the chip is hidden');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await waitNames(page, ['..', 'build', 'app.ts', 'clean.txt', 'lib.ts', 'link.txt', 'new.ts', 'notes.md', 'photo.png']);
  await page.waitForFunction(() => document.querySelector('.panel.left .rows .row[data-name="app.ts"] .git-badge'));
  await page.waitForFunction(() => document.querySelector('.panel.left .rows .row[data-name="photo.png"] .c-dim')?.textContent === '640×480');
  const chip = await page.evaluate(() => {
    const c = document.querySelector('.panel.left .git-chip');
    return [c.hidden, c.textContent, c.title];
  });
  assert(JSON.stringify(chip) === '[false,"main  ·  2+1","2 changed, 1 untracked"]', `chip ${JSON.stringify(chip)}`);
  assert(
    JSON.stringify(await headTexts(page)) === '["Name ▲*","Ext.","Size","Modified","Dimensions","Owner","Links","Tags","Git","SHA-256"]',
    `header ${await headTexts(page)}`,
  );
  const rows = Object.fromEntries((await rowInfo(page)).map((r) => [r.name, r]));
  const badges = Object.fromEntries(Object.entries(rows).map(([n, r]) => [n, r.badge]));
  assert(
    JSON.stringify(badges) ===
      '{"..":null,"build":"git-ignored","app.ts":"git-modified","clean.txt":"git-clean","lib.ts":"git-staged","link.txt":"git-conflict","new.ts":"git-added","notes.md":"git-untracked","photo.png":"git-deleted"}',
    `badges ${JSON.stringify(badges)}`,
  );
  assert(rows['app.ts'].cls.split(' ').includes('git') && !rows['build'].cls.split(' ').includes('git'), 'ignored entries are not marked git');
  assert(rows['app.ts'].gitTint === '#f2a13c' && rows['notes.md'].gitTint === '#46a758' && rows['photo.png'].gitTint === '#e5484d', 'git tints');
  assert(JSON.stringify(rows['photo.png'].cells) === '["640×480","alice","1","redblue"," D",""]', `photo cells ${rows['photo.png'].cells}`);
  assert(JSON.stringify(rows['app.ts'].cells) === '["","alice","2",""," M",""]', `app cells ${rows['app.ts'].cells}`);
  assert(JSON.stringify(rows['..'].cells) === '["","","","","",""]', 'the parent entry has empty extra cells');
  assert(rows['photo.png'].cls.includes('tagged') && rows['photo.png'].tagTint === '#e5484d', `tag tint ${rows['photo.png'].tagTint}`);
  const linkTitle = await page.getAttribute('.panel.left .row[data-name="link.txt"] .c-name', 'title');
  assert(linkTitle === 'link.txt is a symbolic link' && rows['link.txt'].cls.includes('link'), `link ${linkTitle}`);
  const calls = await page.evaluate(() => window.__calls);
  assert(calls.includes('git_files big/repo') && calls.includes('fs_meta big/repo'), `calls ${calls}`);
  await page.screenshot({ path: join(SHOTS, 'list-git-meta.png') });

  // A chip sets the tag filter (the press itself does not move the cursor); a second click clears it.
  assert((await cursorName(page)) === '..', 'the cursor starts on the parent entry');
  await page.click('.panel.left .row[data-name="notes.md"] .tag-chip');
  await waitNames(page, ['..', 'notes.md', 'photo.png']);
  assert((await cursorName(page)) === 'notes.md', `the cursor left the parent entry for the first shown entry (${await cursorName(page)})`);
  assert((await page.textContent('.panel.left .tag-bar-text')) === 'tag: blue (2 of 8)', `tag bar ${await page.textContent('.panel.left .tag-bar')}`);
  const chips = (await rowInfo(page)).map((r) => r.chips.join(','));
  assert(JSON.stringify(chips) === '["","blue*","red,blue*"]', `chips ${chips}`);
  await page.screenshot({ path: join(SHOTS, 'list-tag-filter.png') });
  await page.click('.panel.left .row[data-name="photo.png"] .tag-chip[data-tag="blue"]');
  await waitNames(page, ['..', 'build', 'app.ts', 'clean.txt', 'lib.ts', 'link.txt', 'new.ts', 'notes.md', 'photo.png']);
  assert(await page.locator('.panel.left .tag-bar').isHidden(), 'the bar goes with the filter');
  await page.click('.panel.left .row[data-name="photo.png"] .tag-chip[data-tag="red"]');
  await waitNames(page, ['..', 'photo.png']);
  await page.keyboard.press('Escape');
  await waitNames(page, ['..', 'build', 'app.ts', 'clean.txt', 'lib.ts', 'link.txt', 'new.ts', 'notes.md', 'photo.png']);

  // Pressing a row and moving drags the file out; with marks, the marked files.
  const drag = async (name) => {
    const cell = page.locator(`.panel.left .row[data-name="${name}"] .c-date`);
    await cell.scrollIntoViewIfNeeded();
    const box = await cell.boundingBox();
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 40, box.y + 12, { steps: 4 });
    await page.mouse.up();
  };
  await drag('photo.png');
  await page.waitForFunction(() => window.__calls.some((c) => c.startsWith('drag_start')));
  await page.click('.panel.left .row[data-name="app.ts"] .c-size', { modifiers: ['Control'] });
  await page.click('.panel.left .row[data-name="lib.ts"] .c-size', { modifiers: ['Control'] });
  await drag('clean.txt');
  await page.waitForFunction(() => window.__calls.filter((c) => c.startsWith('drag_start')).length === 2);
  const drags = await page.evaluate(() => window.__calls.filter((c) => c.startsWith('drag_start')));
  assert(
    JSON.stringify(drags) === '["drag_start /big/repo/photo.png","drag_start /big/repo/app.ts,/big/repo/lib.ts"]',
    `drags ${JSON.stringify(drags)}`,
  );
  await page.keyboard.press('Control+Shift+Z');

  // More than 5000 entries: the chip but no per-file statuses.
  await page.keyboard.press('Backspace');
  await waitNames(page, ['..', 'huge', 'many', 'repo']);
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.panel.left .panel-status')?.textContent.startsWith('5 001 files ('));
  await page.waitForFunction(() => !document.querySelector('.panel.left .git-chip').hidden);
  await page.waitForFunction(() => window.__calls.includes('fs_meta big/huge'));
  assert(!(await page.evaluate(() => window.__calls.includes('git_files big/huge'))), 'no statuses asked for 5001 entries');
  assert((await page.locator('.panel.left .git-badge').count()) === 0, 'no badges');

  // The per-key cost in 100,000 entries: a move inside the view builds no row, a move
  // that scrolls builds one, and only the two cursor rows change.
  await page.keyboard.press('Backspace');
  await waitNames(page, ['..', 'huge', 'many', 'repo']);
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.panel.left .panel-status')?.textContent.startsWith('100 000 files ('), null, { timeout: 15000 });
  await page.evaluate(() => {
    window.__added = 0;
    window.__restyled = new Set();
    window.__obs = new MutationObserver((list) => {
      for (const m of list) {
        if (m.type === 'childList') window.__added += m.addedNodes.length;
        else if (m.attributeName === 'class') window.__restyled.add(m.target.dataset.name);
      }
    });
    window.__obs.observe(document.querySelector('.panel.left .rows'), { childList: true, attributes: true, subtree: false, attributeFilter: ['class'] });
    for (const r of document.querySelectorAll('.panel.left .rows .row')) window.__obs.observe(r, { attributes: true, attributeFilter: ['class'] });
  });
  for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
  const inView = await page.evaluate(() => [window.__added, [...window.__restyled].sort()]);
  assert(
    JSON.stringify(inView) === '[0,["..","file-000000.dat","file-000001.dat","file-000002.dat","file-000003.dat","file-000004.dat"]]',
    `moves in view ${JSON.stringify(inView)}`,
  );
  const perPage = await page.evaluate(() => Math.floor(document.querySelector('.panel.left .panel-body').clientHeight / 27));
  for (let i = 0; i < perPage + 10; i++) await page.keyboard.press('ArrowDown');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  const scrolled = await page.evaluate(() => window.__added);
  assert(scrolled > 0 && scrolled <= 16, `a scroll of about ten rows builds about ten (${scrolled})`);
  const count = await page.locator('.panel.left .rows .row').count();
  assert(count > 10 && count < 60, `still only the rows in view (${count})`);
  const names2 = await names(page);
  const first = Number(names2[0].slice(5, 11));
  assert(names2.every((n, i) => n === `file-${String(first + i).padStart(6, '0')}.dat`), 'the kept and new rows stay in order');
  assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
  await context.close();
});

test('list view against the real back end: rename in place, metadata columns and tags', async () => {
  const { context, page, errors } = await newPage({ desktop: true });
  await page.goto(bridge.base + '/');
  await booted(page);
  await waitNames(page, ['..', 'data']);
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await waitNames(page, ['..', 'gone', 'sub', 'a.txt', 'b.log', 'c9.bin', 'c10.bin']);
  // Renaming through fs_rename; the new name is on disk and under the cursor.
  await page.keyboard.press('End');
  await page.keyboard.press('F2');
  await page.waitForSelector('.nm-edit');
  assert((await page.evaluate(() => [document.querySelector('.nm-edit').selectionStart, document.querySelector('.nm-edit').selectionEnd].join())) === '0,3', 'the stem c10 is selected');
  await page.keyboard.type('big');
  await page.keyboard.press('Enter');
  await waitNames(page, ['..', 'gone', 'sub', 'a.txt', 'b.log', 'big.bin', 'c9.bin']);
  assert((await cursorName(page)) === 'big.bin', 'the cursor follows the new name');
  assert(existsSync(join(data, 'big.bin')) && !existsSync(join(data, 'c10.bin')), 'renamed on disk');
  // The name of an existing file is refused before the system could replace it.
  await page.keyboard.press('F2');
  await page.waitForSelector('.nm-edit');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('a.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast.show.error');
  assert((await page.textContent('.toast')) === '"a.txt" already exists.', `toast ${await page.textContent('.toast')}`);
  assert(statSync(join(data, 'a.txt')).size === 300 && existsSync(join(data, 'big.bin')), 'both files are untouched');
  // A name the system refuses comes back as its text.
  await page.keyboard.press('F2');
  await page.waitForSelector('.nm-edit');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('x/y');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast.show.error');
  assert((await page.textContent('.toast')) === 'Names cannot contain / or \\.', `toast ${await page.textContent('.toast')}`);
  // Where case counts, a name that differs only in case may still be taken.
  writeFileSync(join(data, 'A.TXT'), 'other');
  await page.keyboard.press('Control+R');
  await page.waitForSelector('.panel.left .rows .row[data-name="A.TXT"]');
  await page.locator('.panel.left .rows .row[data-name="A.TXT"] .c-date').click();
  await page.keyboard.press('F2');
  await page.waitForSelector('.nm-edit');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('a.txt');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.toast.show.error');
  assert((await page.textContent('.toast')) === '"a.txt" already exists.', `case toast ${await page.textContent('.toast')}`);
  assert(statSync(join(data, 'a.txt')).size === 300 && statSync(join(data, 'A.TXT')).size === 5, 'neither file was replaced');
  rmSync(join(data, 'A.TXT'));
  // Tags from the store and the owner and link count of fs_meta in the custom columns.
  await page.evaluate(
    async ([key, path]) => {
      await fetch('/ipc/tags_set', {
        method: 'POST',
        headers: { 'x-qv-key': key, 'content-type': 'application/json' },
        body: JSON.stringify({ path, tags: ['work', 'urgent'] }),
      });
    },
    [bridge.key, join(data, 'b.log')],
  );
  await page.evaluate(() => localStorage.setItem('tarnwickbole.columns', '["owner","links","tags"]'));
  await page.reload();
  await booted(page);
  await waitNames(page, ['..', 'gone', 'sub', 'a.txt', 'b.log', 'big.bin', 'c9.bin']);
  await page.waitForFunction(() => document.querySelector('.panel.left .row[data-name="b.log"] .tag-chip'));
  const owner = (await import('node:os')).userInfo().username;
  const rows = Object.fromEntries((await rowInfo(page)).map((r) => [r.name, r]));
  assert(JSON.stringify(rows['b.log'].cells) === JSON.stringify([owner, '1', 'workurgent']), `b.log cells ${rows['b.log'].cells}`);
  assert(JSON.stringify(rows['sub'].cells.slice(0, 1)) === JSON.stringify([owner]), `sub cells ${rows['sub'].cells}`);
  assert(rows['b.log'].cls.includes('tagged') && !rows['a.txt'].cls.includes('tagged'), 'the tagged row is marked');
  await page.screenshot({ path: join(SHOTS, 'list-real-meta.png') });
  await page.click('.panel.left .row[data-name="b.log"] .tag-chip[data-tag="urgent"]');
  await waitNames(page, ['..', 'b.log']);
  await page.click('.panel.left .tag-bar-clear');
  await waitNames(page, ['..', 'gone', 'sub', 'a.txt', 'b.log', 'big.bin', 'c9.bin']);
  renameSync(join(data, 'big.bin'), join(data, 'c10.bin'));
  await page.evaluate(() => localStorage.removeItem('tarnwickbole.columns'));
  assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
  await context.close();
});

test('workspaces: save the layout under a name and open it again', async () => {
  const { context, page, errors } = await newPage();
  await page.goto(bridge.base + '/');
  await booted(page);
  await waitNames(page, ['Backup', 'Documents', 'Pictures', 'Projects', 'readme.txt']);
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
  await waitNames(page, ['Backup', 'Documents', 'Pictures', 'Projects', 'readme.txt']);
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
  // The archive coder, loaded only with archive work, is in the copy too.
  assert(cached.some((p) => /^\/assets\/(?!index-)[^/]+\.js$/.test(p)), `the archive coder is cached (${cached})`);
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

test('the language picker moves by keys and a right-to-left language flips the layout', async () => {
  const { context, page } = await newPage();
  await page.goto(bridge.base + '/');
  await booted(page);
  const ltrBrand = (await page.locator('.brand').boundingBox()).x;
  await page.keyboard.press('Control+Shift+L');
  await page.waitForSelector('.picker-dlg .pick-row');
  const rows = await page.locator('.pick-row .pick-label').allTextContents();
  const at = rows.indexOf('العربية');
  const cur = await page.evaluate(() => [...document.querySelectorAll('.pick-row')].findIndex((r) => r.classList.contains('on')));
  assert(at >= 0 && cur >= 0, `rows ${rows}`);
  for (let i = cur; i !== at; i = (i + 1) % rows.length) await page.keyboard.press('ArrowDown');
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

// The other parts, one file each.
for (const name of ['views', 'git', 'files', 'guide', 'servers', 'multirename', 'tools', 'archives', 'skins', 'mainroad', 'viewing', 'dupes', 'find', 'compare', 'audit', 'filework', 'i18n']) {
  part = name;
  (await import(`./${name}_e2e.mjs`)).register({ test, newPage, booted, bridge, assert, SHOTS, home, stubRepo, FLAGS, VIEW });
}

let passed = 0;
let failed = 0;
// QV_E2E_ONLY=text runs only the tests whose name contains the text.
const only = process.env.QV_E2E_ONLY;
const parts = process.env.QV_E2E_PART ? process.env.QV_E2E_PART.split(',') : null;
const chosen = tests.filter((t) => (!parts || parts.includes(t.part)) && (!only || t.name.includes(only)));
if (parts && !chosen.length) {
  console.log(`no test belongs to the part ${parts.join(',')}`);
  failed++;
}
for (const t of chosen) {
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
