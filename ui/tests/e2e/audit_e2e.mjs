// Checks of the window's rules found missing in a rule-by-rule pass, in Chromium against the
// real back end: a job window in front keeps the focus, a tray window is carried by its title
// bar and stays reachable, the command palette opens the hotlist's folders, a first start in
// the browser sandbox shows the samples side by side, and a start folder that cannot be
// listed ends the start with the back end's text.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  const root = join(home, 'audit');

  async function start(init, loopback) {
    const o = await newPage({ desktop: true, init, loopback });
    await o.page.goto(bridge.base + '/index.html');
    await booted(o.page);
    await o.page.waitForSelector('.panel.left .row[data-i]');
    return o;
  }
  const line = async (page, text) => {
    await page.keyboard.type(text);
    await page.keyboard.press('Enter');
  };
  const activeIs = (page, sel) => page.evaluate((s) => document.activeElement?.matches(s) ?? false, sel);

  test('job window: focus kept in front, the tray window carried by its title bar', async () => {
    let shotPage = null;
    try {
      await jobWindow((p) => (shotPage = p));
    } catch (e) {
      await shotPage?.screenshot({ path: join(SHOTS, 'audit-job-failed.png') });
      throw e;
    }
  });
  async function jobWindow(seen) {
    rmSync(root, { recursive: true, force: true });
    mkdirSync(join(root, 'src'), { recursive: true });
    mkdirSync(join(root, 'dst'), { recursive: true });
    // A folder of 12,000 small files: one back-end call each, long enough to be looked at
    // even on a loaded machine, where the steps below slow down far more than the copying
    // (with 4,000 the job could end under them). The job is cancelled at the end.
    mkdirSync(join(root, 'src', 'many'));
    for (let i = 0; i < 12000; i++) writeFileSync(join(root, 'src', 'many', `f${i}.txt`), 'x');
    const { context, page, errors } = await start();
    seen(page);
    await line(page, 'cd audit/src');
    await page.waitForSelector('.panel.left .rows .row[data-name="many"]');
    await page.keyboard.press('Tab');
    await line(page, 'cd audit\\dst');
    await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent?.endsWith('/audit/dst'), null, { timeout: 5000 });
    await page.keyboard.press('Tab');
    await page.locator('.panel.left .rows .row[data-name="many"] .c-date').click();
    await page.keyboard.press('F5');
    await page.waitForSelector('.dialog');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.job-overlay .job-window');
    await page.waitForFunction(() => document.activeElement?.closest('.job-window') !== null, null, { timeout: 5000 });
    assert(await activeIs(page, '.job-window .dlg-btns button:first-child'), 'the Background button has the focus');
    // A click beside the window, then focus sent away by script: both come back to the window.
    await page.mouse.click(4, 4);
    await page.waitForFunction(() => document.activeElement?.closest('.job-window') !== null, null, { timeout: 2000 });
    await page.evaluate(() => document.querySelector('.panel.left')?.focus());
    await page.waitForFunction(() => document.activeElement?.closest('.job-window') !== null, null, { timeout: 2000 });
    await page.screenshot({ path: join(SHOTS, 'audit-job-front.png') });

    await page.keyboard.press('F2');
    await page.waitForSelector('.job-tray .job-window.bg');
    const title = page.locator('.job-window.bg .job-title');
    const box = await title.boundingBox();
    await page.mouse.move(box.x + 30, box.y + 8);
    await page.mouse.down();
    await page.mouse.move(box.x - 200, box.y - 150, { steps: 5 });
    await page.mouse.up();
    const carried = await page.evaluate(() => {
      const w = document.querySelector('.job-window.bg');
      const r = w.getBoundingClientRect();
      return { free: w.classList.contains('free'), inTray: !!w.closest('.job-tray'), left: r.left, top: r.top };
    });
    assert(carried.free && !carried.inTray, `the carried window floats alone: ${JSON.stringify(carried)}`);
    assert(Math.abs(carried.left - (box.x - 230)) < 3 && Math.abs(carried.top - (box.y - 158)) < 3, `moved with the pointer: ${JSON.stringify(carried)} from ${JSON.stringify(box)}`);
    // Carried past the top left corner it stops at 0, 0; past the bottom right, 80 and 30 px stay in view.
    const drag = async (x, y) => {
      const b = await title.boundingBox();
      await page.mouse.move(b.x + 30, b.y + 8);
      await page.mouse.down();
      await page.mouse.move(x, y, { steps: 4 });
      await page.mouse.up();
      return page.evaluate(() => {
        const r = document.querySelector('.job-window.bg').getBoundingClientRect();
        return [Math.round(r.left), Math.round(r.top)];
      });
    };
    const tl = await drag(-400, -400);
    assert(tl[0] === 0 && tl[1] === 0, `kept at the top left: ${tl}`);
    const size = page.viewportSize();
    const br = await drag(size.width + 500, size.height + 500);
    assert(br[0] === size.width - 80 && br[1] === size.height - 30, `kept reachable at the bottom right: ${br} of ${size.width}x${size.height}`);
    await drag(300, 200);
    await page.screenshot({ path: join(SHOTS, 'audit-job-carried.png') });

    await page.locator('.job-window.bg .dlg-btns button.danger').click();
    await page.waitForSelector('.job-window', { state: 'detached', timeout: 10000 });
    if (await page.$('.dialog')) await page.keyboard.press('Escape');
    assert(!errors.length, errors.join('\n'));
    await context.close();
    rmSync(root, { recursive: true, force: true });
  }

  test('command palette: the hotlist folders after the commands', async () => {
    mkdirSync(join(root, 'fav'), { recursive: true });
    writeFileSync(join(root, 'fav', 'here.txt'), 'h');
    const hot = JSON.stringify([{ mount: 'drv-C', path: [...home.split('/').filter(Boolean), 'audit', 'fav'], label: 'My favourite' }, { mount: 'drv-Q', path: [], label: 'Gone drive' }]);
    const { context, page, errors } = await start({ content: `localStorage.setItem('tarnwickbole.hotlist', ${JSON.stringify(hot)});` });
    await page.keyboard.press('Control+K');
    await page.waitForSelector('.picker-dlg');
    await page.keyboard.type('My favourite');
    const hint = await page.textContent('.picker-dlg .pick-row.on');
    await page.screenshot({ path: join(SHOTS, 'audit-palette-hotlist.png') });
    assert(hint.includes('My favourite') && hint.includes('folder'), `the hotlist entry with its hint: ${hint}`);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.left .rows .row[data-name="here.txt"]');
    await page.keyboard.press('Control+K');
    await page.waitForSelector('.picker-dlg');
    await page.keyboard.type('Gone drive');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.toast.error')?.textContent === 'The system cannot find the path specified.');
    assert(!errors.length, errors.join('\n'));
    await context.close();
  });

  test('automatic refresh: a file added by another program leaves the scrolled list where it was', async () => {
    mkdirSync(join(root, 'long'), { recursive: true });
    for (let i = 0; i < 300; i++) writeFileSync(join(root, 'long', `n${String(i).padStart(3, '0')}.txt`), 'x');
    const { context, page, errors } = await start();
    await line(page, 'cd audit/long');
    await page.waitForSelector('.panel.left .rows .row[data-name="n000.txt"]');
    // The cursor stays on "..": only the list is scrolled, by the wheel.
    await page.locator('.panel.left .panel-body').hover();
    await page.mouse.wheel(0, 2400);
    await page.waitForFunction(() => (document.querySelector('.panel.left .panel-body')?.scrollTop ?? 0) > 1000);
    // The list settles on a whole row after the wheel.
    await new Promise((r) => setTimeout(r, 500));
    const before = await page.evaluate(() => document.querySelector('.panel.left .panel-body').scrollTop);
    // A name that sorts among the rows in view, so its row is drawn once the refresh has it.
    const shown = await page.evaluate(() => {
      const body = document.querySelector('.panel.left .panel-body').getBoundingClientRect();
      const rows = [...document.querySelectorAll('.panel.left .rows .row[data-name]')].filter((r) => {
        const b = r.getBoundingClientRect();
        return b.top >= body.top && b.bottom <= body.bottom;
      });
      return rows[Math.floor(rows.length / 2)].dataset.name;
    });
    const added = shown.replace('.txt', 'b.txt');
    writeFileSync(join(root, 'long', added), 'new');
    await page.waitForSelector(`.panel.left .rows .row[data-name="${added}"]`, { timeout: 10000 });
    const after = await page.evaluate(() => document.querySelector('.panel.left .panel-body').scrollTop);
    await page.screenshot({ path: join(SHOTS, 'audit-refresh-scroll.png') });
    assert(Math.abs(after - before) < 2, `the list kept its place: ${before} before the refresh, ${after} after`);
    assert(!errors.length, errors.join('\n'));
    await context.close();
  });

  test('automatic refresh: no listing while the wheel turns and the pointer moves, one once they stop', async () => {
    mkdirSync(join(root, 'quiet'), { recursive: true });
    for (let i = 0; i < 120; i++) writeFileSync(join(root, 'quiet', `q${String(i).padStart(3, '0')}.txt`), 'x');
    // The listings are counted as HTTP requests, so this page calls by fetch.
    const { context, page, errors } = await start(undefined, { socket: '' });
    await line(page, 'cd audit/quiet');
    await page.waitForSelector('.panel.left .rows .row[data-name="q000.txt"]');
    let listings = 0;
    page.on('request', (r) => {
      if (r.url().endsWith('/ipc/fs_list')) listings++;
    });
    const body = await page.locator('.panel.left .panel-body').boundingBox();
    const x = body.x + body.width / 2;
    const y = body.y + body.height / 2;
    // Six seconds of wheel notches (down, then up) and small pointer moves, 150 ms apart: the
    // two-second refresh would list both folders twice or more; a listing asked for before
    // the first notch is let through in the first second.
    const t0 = Date.now();
    for (let k = 0; Date.now() - t0 < 6000; k++) {
      if (k === 7) listings = 0;
      await page.mouse.move(x + (k % 2), y);
      await page.mouse.wheel(0, k % 8 < 4 ? 81 : -81);
      await new Promise((r) => setTimeout(r, 150));
    }
    const during = listings;
    const stopped = Date.now();
    while (listings === 0 && Date.now() - stopped < 8000) await new Promise((r) => setTimeout(r, 50));
    assert(during === 0, `no listing while the list was scrolled: ${during}`);
    assert(listings > 0, 'the refresh lists the folders again once the wheel and the pointer rest');
    assert(!errors.length, errors.join('\n'));
    await context.close();
  });

  test('first start in the browser sandbox: the samples side by side, then the saved layout', async () => {
    const { context, page, errors } = await newPage();
    await page.goto(bridge.base + '/index.html');
    await booted(page);
    await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent === 'C:/Documents');
    assert((await page.textContent('.panel.left .panel-path')) === 'C:/', 'the left panel shows the root');
    assert(await page.locator('.panel.left.active').count(), 'the left panel is active');
    await page.waitForSelector('.panel.right .rows .row[data-name="notes.txt"]');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent?.startsWith('Welcome to Quorvantile!'));
    await page.screenshot({ path: join(SHOTS, 'audit-sandbox-first.png') });
    // The right panel back up to the root; a reload restores that and greets no more.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Backspace');
    await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent === 'C:/');
    await page.reload();
    await booted(page);
    await page.waitForSelector('.panel.left .rows .row[data-name="Documents"]');
    await page.waitForTimeout(300);
    assert((await page.textContent('.panel.right .panel-path')) === 'C:/', 'the saved layout wins over the first-start folder');
    assert(!(await page.textContent('.toast')).startsWith('Welcome'), 'no second welcome');
    assert(!errors.length, errors.join('\n'));
    await context.close();
  });

  // A back end of its own whose home folder does not exist: the start folder cannot be listed.
  test('a start folder that cannot be listed: the start fails with the listing error, no layout kept', async () => {
    const work = mkdtempSync(join(tmpdir(), 'qv-audit-home-'));
    const gone = join(work, 'no-such-home');
    for (const d of ['config', 'data', 'tmp']) mkdirSync(join(work, d));
    const child = spawn(process.env.QV_LOOPBACK, [], {
      stdio: ['pipe', 'pipe', 'inherit'],
      env: { ...process.env, HOME: gone, XDG_CONFIG_HOME: join(work, 'config'), XDG_DATA_HOME: join(work, 'data'), TMPDIR: join(work, 'tmp') },
    });
    try {
      const [base, key] = await new Promise((resolve, reject) => {
        createInterface({ input: child.stdout }).once('line', (l) => resolve(l.trim().split(' ')));
        child.once('exit', (code) => reject(new Error(`loopback bridge ended early (${code})`)));
      });
      // What that back end answers for the listing of its home folder.
      const direct = await fetch(base + '/ipc/fs_list', {
        method: 'POST',
        headers: { 'x-qv-key': key, 'content-type': 'application/json' },
        body: JSON.stringify({ drive: 'C', path: gone.split('/').filter(Boolean) }),
      });
      assert(direct.headers.get('x-qv-answer') === 'error', 'the missing home folder cannot be listed');
      const text = await direct.text();
      const { context, page } = await newPage({
        init: { content: `window.__QV_LOOPBACK__ = ${JSON.stringify({ key, endpoint: base + '/ipc/', events: base + '/__events?key=' + key })};` },
      });
      await page.goto(base + '/index.html');
      const want = 'Quorvantile failed to start: ' + text;
      await page.waitForFunction((w) => document.getElementById('app')?.textContent === w, want, { timeout: 10000 }).catch(async () => {
        throw new Error(`the page shows ${JSON.stringify(await page.textContent('#app'))}, expected ${JSON.stringify(want)}`);
      });
      await page.screenshot({ path: join(SHOTS, 'audit-start-failed.png') });
      assert(!(await page.locator('.panel').count()), 'no panels are left on the page');
      assert((await page.evaluate(() => localStorage.getItem('tarnwickbole.session'))) === null, 'no layout was saved from the failed start');
      await context.close();
    } finally {
      child.stdin.end();
      rmSync(work, { recursive: true, force: true });
    }
  });
}
