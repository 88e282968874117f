// The duplicate finder against the real back end: content groups, showing a file in its
// panel, the refusal when every copy is marked, deleting the copies to the trash (read back
// with gio), and similar pictures made by ImageMagick decoded by the browser.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

function need(program, pkg) {
  const ok = spawnSync('sh', ['-c', 'command -v "$1"', 'sh', program]).status === 0;
  if (!ok) throw new Error(`${program} is missing: install the Debian package ${pkg}`);
}

function bytes(n, seed) {
  const out = new Uint8Array(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  // What the user's trash holds, as the desktop's own tool lists it: original paths.
  const trashed = () => {
    need('gio', 'libglib2.0-bin');
    need('dbus-run-session', 'dbus-daemon');
    const r = spawnSync('dbus-run-session', ['--', 'gio', 'trash', '--list'], {
      env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local/share') },
      encoding: 'utf8',
      timeout: 20000,
    });
    if (r.status !== 0) throw new Error(`gio trash --list: ${r.stderr}`);
    return r.stdout
      .split('\n')
      .filter(Boolean)
      .map((l) => l.split('\t')[1]);
  };

  const openIn = async (page, dir) => {
    await page.keyboard.type(`cd ${dir}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction((d) => document.querySelector('.panel.left .panel-path')?.textContent === `C:${d}`, dir);
    await page.keyboard.press('Control+Shift+F7');
    await page.waitForSelector('.dp-dlg');
  };
  const status = (page) => page.textContent('.dp-status');
  const waitStatus = async (page, text) => {
    await page
      .waitForFunction((t) => document.querySelector('.dp-status')?.textContent?.includes(t), text, { timeout: 15000 })
      .catch(async () => {
        throw new Error(`status "${await status(page)}", expected "${text}"`);
      });
  };
  const tableText = (page) => page.evaluate(() => [...document.querySelectorAll('.dp-row')].map((r) => r.textContent));
  const button = (page, label) => page.locator('.dp-btns .btn', { hasText: label });

  test('dupes: content groups, show a file, the refusal, delete the copies to the trash', async () => {
    const dir = join(home, 'dp');
    rmSync(dir, { recursive: true, force: true });
    for (const d of ['a', 'b', 'c']) mkdirSync(join(dir, d), { recursive: true });
    const big = bytes(70_000, 5);
    const headTwin = bytes(100_000, 9);
    const headTwin2 = headTwin.slice();
    headTwin2[99_999] ^= 1;
    const files = {
      'a/one.bin': big,
      'b/one-copy.bin': big,
      'c/x.bin': big,
      'a/small.txt': 'hello',
      'b/small2.txt': 'hello',
      'lonely.txt': 'alone',
      'a/tail1.bin': headTwin,
      'b/tail2.bin': headTwin2,
      'c/empty1': '',
      'c/empty2': '',
    };
    for (const [rel, data] of Object.entries(files)) writeFileSync(join(dir, rel), data);
    // b's copy is the oldest of the big ones, a's the oldest of the small ones
    const t = (s) => Date.UTC(2024, 0, 1, 0, 0, s) / 1000;
    utimesSync(join(dir, 'a/one.bin'), t(30), t(30));
    utimesSync(join(dir, 'b/one-copy.bin'), t(10), t(10));
    utimesSync(join(dir, 'c/x.bin'), t(20), t(20));
    utimesSync(join(dir, 'a/small.txt'), t(1), t(1));
    utimesSync(join(dir, 'b/small2.txt'), t(2), t(2));

    const { context, page, errors } = await newPage({ desktop: true });
    try {
      await page.goto(bridge.base + '/');
      await booted(page);
      await openIn(page, dir);
      assert((await status(page)) === 'Press Find (Enter) to look for duplicates.', `first status ${await status(page)}`);
      assert((await page.textContent('.dp-in')) === `In: C:${dir} and below`, 'the folder searched');
      await page.keyboard.press('Enter');
      await waitStatus(page, '2 groups of duplicates');
      const want = ['3 copies of 68.4 KB', 'a/one.bin', 'b/one-copy.bin', 'c/x.bin', '2 copies of 5 B', 'a/small.txt', 'b/small2.txt'];
      const rows = await tableText(page);
      assert(rows.length === want.length && want.every((w, i) => rows[i].startsWith(w)), `rows ${JSON.stringify(rows)}`);
      assert((await status(page)) === '2 groups of duplicates · 137 KB can be freed', `status ${await status(page)}`);
      await page.screenshot({ path: join(SHOTS, 'dupes-found.png') });

      // Enter on a file row shows it in its panel.
      await page.focus('.dp-table');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.dp-dlg', { state: 'detached' });
      await page.waitForFunction(
        (d) => document.querySelector('.panel.left .panel-path')?.textContent === `C:${d}/b` && document.querySelector('.panel.left .row.cur')?.dataset.name === 'one-copy.bin',
        dir,
      );

      // Every copy of one group marked: refused, nothing deleted.
      await openIn(page, dir);
      await page.keyboard.press('Enter');
      await waitStatus(page, '2 groups of duplicates');
      await button(page, 'Keep the first').click();
      await waitStatus(page, '3 marked (137 KB)');
      await page.focus('.dp-table');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Space');
      await page.waitForFunction(() => document.querySelector('.dp-row.dp-group')?.textContent?.endsWith('all marked!'));
      assert((await page.locator('.dp-row.marked').count()) === 4, 'four rows marked');
      await page.keyboard.press('Delete');
      await page.waitForSelector('.dialog .msg');
      const refusal = await page.textContent('.dialog .msg');
      assert(
        refusal === 'Every copy of 1 group is marked: unmark at least one file in it, so one copy is kept.· a/one.bin',
        `the refusal: ${refusal}`,
      );
      await page.screenshot({ path: join(SHOTS, 'dupes-refused.png') });
      await page.keyboard.press('Enter');
      await page.waitForSelector('.dialog .msg', { state: 'detached' });
      assert(Object.keys(files).every((rel) => existsSync(join(dir, rel))), 'nothing was deleted');

      // Keep the oldest, delete the rest: they are in the trash, the oldest stay.
      await button(page, 'Mark copies, keep the oldest').click();
      await waitStatus(page, '3 marked (137 KB)');
      await page.focus('.dp-table');
      await page.keyboard.press('Delete');
      await page.waitForSelector('.dialog .msg');
      const ask = await page.textContent('.dialog .msg');
      assert(ask === 'Delete 3 files (137 KB)?Items go to the recycle bin (Shift+Delete deletes permanently).', `the question: ${ask}`);
      await page.screenshot({ path: join(SHOTS, 'dupes-confirm.png') });
      await page.locator('.dialog .btn.danger', { hasText: 'Delete' }).click();
      await waitStatus(page, '3 files deleted. No duplicates found.');
      await page.screenshot({ path: join(SHOTS, 'dupes-deleted.png') });
      const gone = ['a/one.bin', 'c/x.bin', 'b/small2.txt'];
      const kept = Object.keys(files).filter((f) => !gone.includes(f));
      assert(gone.every((rel) => !existsSync(join(dir, rel))), 'the copies are gone');
      assert(kept.every((rel) => existsSync(join(dir, rel))), 'the oldest copies and the others stay');
      const inTrash = trashed();
      assert(gone.every((rel) => inTrash.includes(join(dir, rel))), `the trash lists the copies: ${JSON.stringify(inTrash)}`);
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
    } finally {
      await context.close();
    }
  });

  test('dupes: with the other panel below the active one, each file is listed once', async () => {
    const dir = join(home, 'dp-both');
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(join(dir, 'sub'), { recursive: true });
    const data = bytes(3000, 3);
    for (const rel of ['top.bin', 'sub/one.bin', 'sub/two.bin']) writeFileSync(join(dir, rel), data);
    const { context, page, errors } = await newPage({ desktop: true });
    try {
      await page.goto(bridge.base + '/');
      await booted(page);
      await page.keyboard.press('Tab');
      await page.keyboard.type(`cd ${join(dir, 'sub')}`);
      await page.keyboard.press('Enter');
      await page.waitForFunction((d) => document.querySelector('.panel.right .panel-path')?.textContent === `C:${d}`, join(dir, 'sub'));
      await page.keyboard.press('Tab');
      await openIn(page, dir);
      await page.check('.dp-both input');
      await page.click('.dp-form .btn.primary');
      await waitStatus(page, '1 group of duplicates');
      const rows = await tableText(page);
      const want = ['3 copies of 2.93 KB', `C:${dir}/sub/one.bin`, `C:${dir}/sub/two.bin`, `C:${dir}/top.bin`];
      assert(rows.length === want.length && want.every((w, i) => rows[i].startsWith(w)), `rows ${JSON.stringify(rows)}`);
      await page.screenshot({ path: join(SHOTS, 'dupes-both.png') });
      // A click on a row's box marks it and leaves the keys with the list.
      await page.click('.dp-row.dp-file >> nth=0 >> input');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Space');
      await waitStatus(page, '2 marked (5.86 KB)');
      assert(JSON.stringify(await page.evaluate(() => [...document.querySelectorAll('.dp-row.marked .dp-name')].map((e) => e.textContent))) ===
        JSON.stringify([`C:${dir}/sub/one.bin`, `C:${dir}/sub/two.bin`]), 'the clicked row and the next one are marked');
      await page.click('.dp-btns .btn:has-text("Close")');
      await page.waitForSelector('.dp-dlg', { state: 'detached' });
      // The choice is kept for the next search.
      await page.keyboard.press('Control+Shift+F7');
      await page.waitForSelector('.dp-dlg');
      assert(await page.isChecked('.dp-both input'), 'the box is ticked again');
      // The other panel on the same folder is not offered as a second one.
      await page.click('.dp-btns .btn:has-text("Close")');
      await page.waitForSelector('.dp-dlg', { state: 'detached' });
      await page.keyboard.press('Tab');
      await page.keyboard.type(`cd ${dir}`);
      await page.keyboard.press('Enter');
      await page.waitForFunction((d) => document.querySelector('.panel.right .panel-path')?.textContent === `C:${d}`, dir);
      await page.keyboard.press('Tab');
      await page.keyboard.press('Control+Shift+F7');
      await page.waitForSelector('.dp-dlg');
      assert((await page.locator('.dp-both').count()) === 0, 'no second folder offered');
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
    } finally {
      await context.close();
    }
  });

  test('dupes: a picture resized and re-saved is similar, an unrelated one is not', async () => {
    need('convert', 'imagemagick');
    const dir = join(home, 'dp-pics');
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(join(dir, 'sub'), { recursive: true });
    const im = (...args) => {
      const r = spawnSync('convert', args, { encoding: 'utf8', timeout: 60000 });
      if (r.status !== 0) throw new Error(`convert ${args.join(' ')}: ${r.stderr}`);
    };
    im('-seed', '7', '-size', '320x240', 'plasma:fractal', '-blur', '0x3', join(dir, 'photo.png'));
    im(join(dir, 'photo.png'), '-resize', '45%', '-quality', '55', join(dir, 'sub', 'photo-small.jpg'));
    im(join(dir, 'photo.png'), '-resize', '150%', '-quality', '80', join(dir, 'photo-big.webp'));
    im('-seed', '99', '-size', '320x240', 'plasma:fractal', '-blur', '0x3', join(dir, 'other.png'));
    writeFileSync(join(dir, 'notes.txt'), 'not a picture');
    const { context, page, errors } = await newPage({ desktop: true });
    try {
      await page.goto(bridge.base + '/');
      await booted(page);
      await openIn(page, dir);
      await page.selectOption('.dp-dlg select[name="by"]', 'similar');
      await page.click('.dp-form .btn.primary');
      await waitStatus(page, 'group of duplicates');
      const rows = await tableText(page);
      await page.screenshot({ path: join(SHOTS, 'dupes-similar.png') });
      assert(
        JSON.stringify(rows.slice(1).map((r) => r.split(/\d/)[0])) === JSON.stringify(['photo-big.webp', 'photo.png', 'sub/photo-small.jpg']),
        `the similar group: ${JSON.stringify(rows)}`,
      );
      assert(rows[0].startsWith('3 copies of'), `one group of three: ${rows[0]}`);
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
    } finally {
      await context.close();
    }
  });
}
