// The window's everyday commands in Chromium against the real back end (loopback bridge):
// the branch view, tab colours, copying paths, the shortcut editor, the Loader, a folder
// removed behind the panel's back, history and the saved cursor, and the list's drawing.
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  const root = join(home, 'mainroad');
  // Made by the first test that needs it, so earlier tests see the home folder as it was.
  function makeTree() {
    if (mkdirSync(root, { recursive: true }) === undefined) return;
    for (let d = 0; d < 40; d++) {
      const dir = join(root, 'tree', `d${d}`, d % 3 ? 'x' : 'y');
      mkdirSync(dir, { recursive: true });
      for (let f = 0; f < 3; f++) writeFileSync(join(dir, `f${f}.txt`), 'z'.repeat(d + f));
    }
    mkdirSync(join(root, 'tree', '.secret'), { recursive: true });
    writeFileSync(join(root, 'tree', '.secret', 'no.txt'), 'n');
    writeFileSync(join(root, 'tree', '.dotfile'), 'n');
    mkdirSync(join(root, 'tree', '.thumb'), { recursive: true });
    writeFileSync(join(root, 'tree', '.thumb', 'p.jpg'), 'p');
    // A linked folder is counted, never entered (it leads back up the tree).
    symlinkSync(join(root, 'tree'), join(root, 'tree', 'loop'));
    mkdirSync(join(root, 'plain', 'a', 'b'), { recursive: true });
    writeFileSync(join(root, 'plain', 'one.txt'), '1');
    writeFileSync(join(root, 'plain', 'two.txt'), '22');
    symlinkSync(join(root, 'plain', 'one.txt'), join(root, 'plain', 'to-one'));
    symlinkSync(join(root, 'nowhere'), join(root, 'plain', 'broken'));
    for (let i = 0; i < 200; i++) writeFileSync(join(root, 'plain', 'a', `n${String(i).padStart(3, '0')}.txt`), 'n');
  }

  const status = (page, side = 'left') => page.textContent(`.panel.${side} .panel-status`);
  const pathText = (page, side = 'left') => page.textContent(`.panel.${side} .panel-path`);
  const toast = (page) => page.textContent('.toast');
  const cur = (page, side = 'left') => page.evaluate((s) => document.querySelector(`.panel.${s} .row.cur`)?.dataset.name ?? null, side);

  async function start(opts = {}) {
    makeTree();
    const o = await newPage({ desktop: true, ...opts });
    await o.page.goto(bridge.base + '/index.html');
    await booted(o.page);
    await o.page.waitForSelector('.panel.left .row[data-i]');
    return o;
  }

  // The active panel to an absolute folder through Go to path.
  async function goTo(page, abs) {
    await page.keyboard.press('Control+G');
    await page.waitForSelector('.dialog input');
    await page.fill('.dialog input', abs);
    await page.keyboard.press('Enter');
    await page.waitForFunction((want) => document.querySelector('.panel.left.active, .panel.right.active')?.querySelector('.panel-path')?.textContent === want, 'C:' + abs);
  }

  async function palette(page, text) {
    await page.keyboard.press('Control+K');
    await page.waitForSelector('.picker-dlg');
    await page.keyboard.type(text);
    await page.keyboard.press('Enter');
  }

  test('branch view: every visible file of a generated tree, the toast, Ctrl+B and Backspace back', async () => {
    const { context, page, errors } = await start();
    await goTo(page, join(root, 'tree'));
    const want = execFileSync('find', [join(root, 'tree'), '-type', 'f', '-not', '-path', '*/.*'], { encoding: 'utf8' }).trim().split('\n').length;
    const dirs = execFileSync('find', [join(root, 'tree'), '-mindepth', '1', '-not', '-path', '*/.*', '(', '-type', 'd', '-o', '-type', 'l', ')'], { encoding: 'utf8' })
      .trim()
      .split('\n').length;
    await page.keyboard.press('Control+B');
    await page.waitForFunction(() => document.querySelector('.panel.left .panel-path')?.textContent.endsWith('/**'));
    const t = await toast(page);
    assert(t === `${want} files in ${dirs} sub-folders. Ctrl+B or Backspace goes back.`, `toast ${t} (find: ${want} files, ${dirs} folders)`);
    const st = await status(page);
    assert(st.startsWith(`${want} files (`), `status ${st}`);
    const shown = await page.evaluate(() => [...document.querySelectorAll('.panel.left .rows .row')].map((r) => r.dataset.name));
    assert(shown[0] === '..' && shown.some((n) => n === 'd1/x/f0.txt'), `branch names ${shown.slice(0, 4)}`);
    assert(!shown.some((n) => n.includes('.secret') || n.includes('.thumb') || n.startsWith('loop/')), 'hidden, .thumb and the linked folder stay out');
    await page.screenshot({ path: join(SHOTS, 'mainroad-branch.png') });
    await page.keyboard.press('Control+B');
    await page.waitForFunction((want) => document.querySelector('.panel.left .panel-path')?.textContent === want, 'C:' + join(root, 'tree'));
    await page.keyboard.press('Control+B');
    await page.waitForFunction(() => document.querySelector('.panel.left .panel-path')?.textContent.endsWith('/**'));
    await page.keyboard.press('Backspace');
    await page.waitForFunction((want) => document.querySelector('.panel.left .panel-path')?.textContent === want, 'C:' + join(root, 'tree'));
    assert(errors.length === 0, `page errors: ${errors}`);
    await context.close();
  });

  // A big folder is drawn from its first rows before its whole order; the lookup of the
  // marked entries made for the folder before must not count the new folder's marks.
  test('marks in a big folder entered from a folder with marks are counted in the status', async () => {
    const { context, page, errors } = await start();
    const big = join(root, 'big');
    mkdirSync(big, { recursive: true });
    for (let i = 0; i < 5100; i++) writeFileSync(join(big, `f${String(i).padStart(4, '0')}.txt`), 'abc');
    await goTo(page, join(root, 'plain'));
    await page.keyboard.press('End');
    await page.keyboard.press('Insert');
    await page.waitForFunction(() => document.querySelector('.panel.left .panel-status')?.textContent.includes('marked in 1 files'));
    await goTo(page, big);
    await page.waitForFunction(() => document.querySelector('.panel.left .row[data-name="f0000.txt"]'));
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Insert');
    await page.keyboard.press('Insert');
    const st = await page
      .waitForFunction(() => document.querySelector('.panel.left .panel-status')?.textContent.includes('marked in 2 files'), null, { timeout: 5000 })
      .then(() => status(page), async () => `not counted: ${await status(page)}`);
    assert(st.startsWith('6 B marked in 2 files'), `status ${st}`);
    assert(errors.length === 0, `page errors: ${errors}`);
    await context.close();
    rmSync(big, { recursive: true, force: true });
  });

  test('tab colour and lock drawn in the tab strip; mirror through the target panel', async () => {
    const { context, page, errors } = await start();
    await goTo(page, join(root, 'plain'));
    await page.keyboard.press('Control+ArrowUp');
    await page.waitForSelector('.panel.left .tabs .tab.on');
    await palette(page, 'tab colour');
    await page.waitForSelector('.picker-dlg .pick-list');
    await page.keyboard.type('');
    const labels = await page.locator('.picker-dlg .pick-list .pick-label, .picker-dlg .pick-list [class*=label]').allTextContents();
    for (let i = 0; i < 1; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.left .tabs .tab.on.coloured');
    const color = await page.evaluate(() => document.querySelector('.panel.left .tabs .tab.on').style.getPropertyValue('--tab-color'));
    assert(color === '#e5484d', `the tab is red (${color}; items ${labels})`);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('tarnwickbole.session')).left.tabs.map((t) => t.color));
    assert(JSON.stringify(saved) === '["","#e5484d"]', `the colour is saved (${saved})`);
    await palette(page, 'lock tab');
    await page.waitForSelector('.panel.left .tabs .tab.on.locked .tab-lock');
    await page.screenshot({ path: join(SHOTS, 'mainroad-tabs.png') });
    // Ctrl+Right shows the left panel's place in the right panel; a locked target refuses.
    await page.keyboard.press('Control+ArrowRight');
    await page.waitForFunction((want) => document.querySelector('.panel.right .panel-path')?.textContent === want, 'C:' + join(root, 'plain'));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Backspace');
    await page.waitForFunction((want) => document.querySelector('.panel.right .panel-path')?.textContent === want, 'C:' + root);
    await page.keyboard.press('Control+ArrowLeft');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === 'This tab is locked. Unlock it to move.');
    assert((await pathText(page)) === 'C:' + join(root, 'plain'), 'the locked left panel stayed');
    assert(errors.length === 0, `page errors: ${errors}`);
    await context.close();
  });

  test('path.copy puts the absolute paths on the clipboard as text', async () => {
    const { context, page, errors } = await start();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: bridge.base });
    await goTo(page, join(root, 'plain'));
    // A name that looks like markup stays text.
    writeFileSync(join(root, 'plain', '<img src=x onerror=1>.txt'), 'm');
    await page.keyboard.press('Control+R');
    await page.waitForSelector('.panel.left .row[data-name="<img src=x onerror=1>.txt"]');
    await page.click('.panel.left .row[data-name="<img src=x onerror=1>.txt"] .c-date');
    await page.keyboard.press('Control+Shift+C');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent.startsWith('Copied: '));
    let clip = await page.evaluate(() => navigator.clipboard.readText());
    assert(clip === join(root, 'plain', '<img src=x onerror=1>.txt'), `clipboard ${clip}`);
    assert((await toast(page)) === `Copied: ${clip}`, 'the toast names the path');
    await page.click('.panel.left .row[data-name="one.txt"] .c-date', { modifiers: ['Control'] });
    await page.click('.panel.left .row[data-name="two.txt"] .c-date', { modifiers: ['Control'] });
    await page.keyboard.press('Control+Shift+C');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === '2 paths copied.');
    clip = await page.evaluate(() => navigator.clipboard.readText());
    assert(clip === [join(root, 'plain', 'one.txt'), join(root, 'plain', 'two.txt')].join('\n'), `clipboard ${JSON.stringify(clip)}`);
    rmSync(join(root, 'plain', '<img src=x onerror=1>.txt'));
    assert(errors.length === 0, `page errors: ${errors}`);
    await context.close();
  });

  test('keymap editor: saving a changed key, an unchanged save, reset to defaults, and a fault', async () => {
    const { context, page, errors } = await start();
    const stored = () => page.evaluate(() => localStorage.getItem('tarnwickbole.keymap'));
    const openEditor = async () => {
      await palette(page, 'edit keyboard shortcuts');
      await page.waitForSelector('.dialog textarea.keymap-text');
    };
    await openEditor();
    const text = await page.inputValue('.dialog textarea');
    const map = JSON.parse(text);
    assert(Object.keys(map)[0] === 'help' && JSON.stringify(map.copy) === '["F5"]', 'the text holds the keys in table order');
    map.copy = ['F6'];
    await page.fill('.dialog textarea', JSON.stringify(map, null, 2));
    await page.screenshot({ path: join(SHOTS, 'mainroad-keymap.png') });
    await page.click('.dialog .btn.primary');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === 'Shortcuts saved.');
    assert((await stored()) === '{"copy":["F6"]}', `stored ${await stored()}`);
    await page.keyboard.press('End');
    await page.keyboard.press('F6');
    await page.waitForSelector('.dialog');
    assert((await page.textContent('.dialog .dlg-title-text')).startsWith('Copy'), `F6 copies (${await page.textContent('.dialog .dlg-title-text')})`);
    await page.keyboard.press('Escape');
    assert((await page.textContent('.fkey[data-cmd=copy] b')) === 'F5', 'the bar names the default keys');
    // An unchanged save keeps the changed keys (move lost its F6 to copy).
    await openEditor();
    assert(JSON.stringify(JSON.parse(await page.inputValue('.dialog textarea')).move) === '[]', 'move has no key');
    await page.click('.dialog .btn.primary');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === 'Shortcuts saved.');
    assert((await stored()) === '{"copy":["F6"],"move":[]}', `kept ${await stored()}`);
    await openEditor();
    await page.fill('.dialog textarea', '{"nope": []}');
    await page.click('.dialog .btn.primary');
    await page.waitForFunction(() => document.querySelector('.toast.error')?.textContent === 'Could not save shortcuts: Unknown command "nope"');
    assert((await stored()) === '{"copy":["F6"],"move":[]}', 'a fault stores nothing');
    await openEditor();
    await page.click('.dialog .btn.danger');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === 'Shortcuts reset to defaults.');
    assert((await stored()) === '{}', `reset ${await stored()}`);
    await openEditor();
    assert(JSON.parse(await page.inputValue('.dialog textarea')).copy[0] === 'F5', 'F5 copies again');
    await page.keyboard.press('Escape');
    assert(errors.length === 0, `page errors: ${errors}`);
    await context.close();
  });

  test('the Loader over a slow listing: shown, Esc cancels and the panel stays', async () => {
    // The listing is held back as an HTTP request, so this page calls by fetch.
    const { context, page, errors } = await start({ loopback: { socket: '' } });
    await goTo(page, join(root, 'plain'));
    // The listing of "a" is held until Esc has been pressed, so a slow machine (the screenshot
    // below can take a second) cannot let it answer first and end the Loader by itself.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/ipc/fs_list', async (route) => {
      if ((route.request().postData() ?? '').includes('"a"')) await held;
      await route.continue();
    });
    await page.click('.panel.left .row[data-name="a"] .c-date');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.left .panel-loader .loader-cancel', { timeout: 5000 });
    const label = await page.evaluate(() => document.querySelector('.panel.left .loader-label').innerText);
    assert(label === 'LOADING', `label ${label}`);
    await page.screenshot({ path: join(SHOTS, 'mainroad-loader.png') });
    // Keys other than Esc and Tab are swallowed while it runs.
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.panel.left .panel-loader', { state: 'detached', timeout: 2000 });
    // The cancelled listing's late answer must not move the panel either.
    const late = page.waitForResponse((r) => r.url().includes('/ipc/fs_list') && (r.request().postData() ?? '').includes('"a"'));
    release();
    await late;
    await page.waitForTimeout(300);
    assert((await pathText(page)) === 'C:' + join(root, 'plain'), `the panel stays (${await pathText(page)})`);
    assert(!(await page.locator('.toast.error.show').count()), 'a cancel is silent');
    await page.unroute('**/ipc/fs_list');
    assert(errors.length === 0, `page errors: ${errors}`);
    await context.close();
  });

  test('a folder removed by another program: Ctrl+R empties the list with a toast, Backspace goes up; Back focuses the folder left', async () => {
    const { context, page, errors } = await start();
    const doomed = join(root, 'doomed');
    mkdirSync(join(doomed, 'in'), { recursive: true });
    writeFileSync(join(doomed, 'f.txt'), 'f');
    await goTo(page, doomed);
    await page.waitForSelector('.panel.left .row[data-name="f.txt"]');
    rmSync(doomed, { recursive: true });
    await page.keyboard.press('Control+R');
    await page.waitForFunction(() => document.querySelector('.toast.error')?.textContent.endsWith('no longer exists.'));
    const rows = await page.evaluate(() => [...document.querySelectorAll('.panel.left .rows .row')].map((r) => r.dataset.name));
    assert(JSON.stringify(rows) === '[".."]', `the list is empty (${rows})`);
    assert((await pathText(page)) === 'C:' + doomed, 'the tab stays there');
    await page.screenshot({ path: join(SHOTS, 'mainroad-gone.png') });
    await page.keyboard.press('Backspace');
    await page.waitForFunction((want) => document.querySelector('.panel.left .panel-path')?.textContent === want, 'C:' + root);
    // Back after two moves returns to the first one with the cursor on the folder it came from.
    await page.click('.panel.left .row[data-name="plain"] .c-date');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.left .row[data-name="a"]');
    await page.click('.panel.left .row[data-name="a"] .c-date');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.left .row[data-name="n000.txt"]');
    await page.keyboard.press('Alt+ArrowLeft');
    await page.waitForFunction((want) => document.querySelector('.panel.left .panel-path')?.textContent === want, 'C:' + join(root, 'plain'));
    assert((await cur(page)) === 'a', `Back puts the cursor on the folder left (${await cur(page)})`);
    assert(errors.length === 0, `page errors: ${errors}`);
    await context.close();
  });

  test('the cursor of both panels is saved without an unload; the list draws links, whole rows and no text selection', async () => {
    const { context, page, errors } = await start();
    await goTo(page, join(root, 'plain'));
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(700);
    const cursors = await page.evaluate(() => {
      const s = JSON.parse(localStorage.getItem('tarnwickbole.session'));
      return [s.left.tabs[0].cursor, s.right.tabs[0].cursor];
    });
    const want = await page.evaluate(() => [...document.querySelectorAll('.panel .row.cur')].map((r) => Number(r.dataset.i)));
    assert(JSON.stringify(cursors) === JSON.stringify(want), `saved cursors ${cursors}, shown ${want}`);
    await page.keyboard.press('Tab');
    const link = await page.evaluate(() => {
      const r = document.querySelector('.panel.left .row[data-name="to-one"]');
      const b = document.querySelector('.panel.left .row[data-name="broken"]');
      return [r?.className, !!r?.querySelector('.ic-link'), getComputedStyle(r.querySelector('.nm')).fontStyle, !!b?.querySelector('.ic-link')];
    });
    assert(link[0].includes('link') && link[1] && link[2] === 'italic' && link[3], `links are marked ${link}`);
    // A press and a move on a row selects no text.
    const box = await page.locator('.panel.left .row[data-name="two.txt"] .nm').boundingBox();
    await page.mouse.move(box.x + 2, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x + 2, box.y + 80, { steps: 5 });
    await page.mouse.up();
    const sel = await page.evaluate(() => String(window.getSelection()));
    assert(sel === '', `no text is selected (${JSON.stringify(sel)})`);
    // Moving down past the bottom and a wheel scroll leave whole rows under the header.
    await page.click('.panel.left .row[data-name="a"] .c-date');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.left .row[data-name="n000.txt"]');
    for (let i = 0; i < 40; i++) await page.keyboard.press('ArrowDown');
    const off = () => page.evaluate(() => {
      const v = document.querySelector('.panel.left .panel-body');
      const h = document.querySelector('.panel.left .rows .row').offsetHeight;
      return [v.scrollTop % h, v.scrollTop, h];
    });
    let o = await off();
    assert(o[1] > 0 && o[0] === 0, `a key scroll ends on a row boundary (${o})`);
    await page.mouse.move(box.x + 40, box.y + 100);
    await page.mouse.wheel(0, 37);
    await page.waitForTimeout(400);
    o = await off();
    assert(o[0] === 0, `a wheel scroll settles on a row boundary (${o})`);
    assert(errors.length === 0, `page errors: ${errors}`);
    await context.close();
  });

  test('a 900-pixel window shows every list column and every function-key number', async () => {
    const { context, page, errors } = await start();
    await page.setViewportSize({ width: 900, height: 700 });
    await page.waitForTimeout(200);
    const m = await page.evaluate(() => {
      const out = [];
      for (const side of ['left', 'right']) {
        const body = document.querySelector(`.panel.${side} .panel-body`).getBoundingClientRect();
        const date = document.querySelector(`.panel.${side} .rows .row .c-date`).getBoundingClientRect();
        out.push([side, Math.round(date.right), Math.round(body.right), document.querySelector(`.panel.${side} .panel-body`).scrollWidth - document.querySelector(`.panel.${side} .panel-body`).clientWidth]);
      }
      const keys = [...document.querySelectorAll('.fkey')].map((k) => {
        const b = k.querySelector('b').getBoundingClientRect();
        const r = k.getBoundingClientRect();
        return b.left >= r.left - 0.5 && b.right <= r.right + 0.5 && b.width > 8;
      });
      return { out, keys };
    });
    for (const [side, dateRight, bodyRight, over] of m.out) assert(dateRight <= bodyRight && over <= 0, `${side}: the Modified column ends at ${dateRight}, the list at ${bodyRight} (overflow ${over})`);
    assert(m.keys.every((k) => k), `every key number shows (${m.keys})`);
    await page.screenshot({ path: join(SHOTS, 'mainroad-900.png') });
    assert(errors.length === 0, `page errors: ${errors}`);
    await context.close();
  });

  test('small commands: config.verify, config.explorer, app.window and app.quit in the browser', async () => {
    const { context, page, errors } = await newPage();
    await page.goto(bridge.base + '/');
    await booted(page);
    await palette(page, 'verify every copy');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === 'Every copy is now checked after it is written.');
    assert((await page.evaluate(() => localStorage.getItem('tarnwickbole.verifyCopy'))) === 'true', 'the setting is on');
    await palette(page, 'verify every copy');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === 'Copies are no longer checked.');
    await palette(page, 'explorer menu');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === "Explorer's menu exists on Windows only.");
    await page.keyboard.press('Control+N');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === 'A second window needs the desktop app.');
    await page.keyboard.press('Alt+X');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === 'Close this browser tab or window to exit.');
    const bar = await page.evaluate(() => [...document.querySelectorAll('.fkey')].slice(10).map((k) => k.textContent));
    assert(JSON.stringify(bar) === '["F11Terminal","F12Root shell"]', `bar ${bar}`);
    await page.keyboard.press('F11');
    await page.waitForFunction(() => document.querySelector('.toast.error')?.textContent === 'A terminal can only be opened by the desktop app.');
    await page.keyboard.press('Shift+Enter');
    await page.waitForFunction(() => document.querySelector('.toast.error')?.textContent === 'Only files on a real drive can be opened with a program.');
    const left = await page.evaluate(() => [...document.querySelectorAll('.panel.left .rows .row')].map((r) => r.dataset.name));
    assert(left.length > 0, 'the sandbox lists');
    assert(errors.length === 0, `page errors: ${errors}`);
    await context.close();
  });
}
