// Comparing against the real back end: two files (line endings, binary, a text diff), the
// folder marks of Shift+F2, and a mirror synchronisation judged by diff -rq and the trash.
import { spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

function need(cmd, pkg) {
  if (spawnSync('sh', ['-c', `command -v ${cmd}`]).status === 0) return true;
  if (process.env.CI === 'true') throw new Error(`${cmd} is missing: install the Debian package ${pkg}`);
  console.log(`skip: ${cmd} missing (${pkg})`);
  return false;
}

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  const fresh = (name) => {
    const dir = join(home, name);
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    return dir;
  };
  const at = (path, secondsAgo) => {
    const t = Date.now() / 1000 - secondsAgo;
    utimesSync(path, t, t);
  };

  // Both panels on their folders, the left one active.
  async function open(page, left, right) {
    await page.goto(bridge.base + '/');
    await booted(page);
    for (const dir of [left, right]) {
      await page.keyboard.type(`cd ${dir}`);
      await page.keyboard.press('Enter');
      await page.waitForFunction((d) => document.querySelector('.panel.active .panel-path')?.textContent?.includes(d.split('/').pop()), dir);
      await page.keyboard.press('Tab');
    }
    await page.waitForSelector('.panel.left.active');
  }
  const dialogText = (page) => page.textContent('.overlay .dialog .dlg-body');

  test('compare files: line endings, binary pairs and the diff window', async () => {
    const L = fresh('cmp-l');
    const R = fresh('cmp-r');
    writeFileSync(join(L, 'ends.txt'), 'one\r\ntwo\r\nthree\r\n');
    writeFileSync(join(R, 'ends.txt'), 'one\ntwo\nthree\n');
    const bin = Buffer.alloc(1000);
    bin[0] = 0;
    const other = Buffer.from(bin);
    for (const i of [10, 11, 500]) other[i] = 0xff;
    writeFileSync(join(L, 'blob.bin'), bin);
    writeFileSync(join(R, 'blob.bin'), other);
    const lines = Array.from({ length: 300 }, (_, i) => `line ${i}`);
    writeFileSync(join(L, 'text.txt'), lines.join('\n') + '\n');
    const changed = [...lines];
    changed[20] = 'line twenty';
    changed.splice(150, 2);
    changed.splice(250, 0, 'new A', 'new B');
    writeFileSync(join(R, 'text.txt'), changed.join('\n') + '\n');
    const { context, page, errors } = await newPage({ desktop: true });
    try {
      await open(page, L, R);
      const compare = async (name) => {
        await page.click(`.panel.left .rows .row[data-name="${name}"]`);
        await page.keyboard.press('Control+Shift+D');
      };

      await compare('ends.txt');
      await page.waitForSelector('.overlay .dialog');
      let text = await dialogText(page);
      assert(text.includes('The two files have the same text.') && text.includes('Only the line endings differ (CRLF / LF).'), `line endings: ${text}`);
      assert(text.includes(`${L.split('/').pop()}/ends.txt`), 'the labels name the files');
      await page.screenshot({ path: join(SHOTS, 'compare-eol.png') });
      await page.keyboard.press('Enter');
      await page.waitForSelector('.overlay .dialog', { state: 'detached' });

      await compare('blob.bin');
      await page.waitForSelector('.overlay .dialog');
      text = await dialogText(page);
      assert(
        text.includes('The two files are different (compared byte by byte).') && text.includes('First difference at byte 10 (0xA).') && text.includes('3 bytes differ.'),
        `binary: ${text}`,
      );
      await page.screenshot({ path: join(SHOTS, 'compare-binary.png') });
      await page.keyboard.press('Escape');
      await page.waitForSelector('.overlay .dialog', { state: 'detached' });

      await compare('text.txt');
      await page.waitForSelector('.df-window .df-row');
      const status = () => page.textContent('.df-status');
      await page.waitForFunction(() => document.querySelector('.df-status')?.textContent?.startsWith('1 / 3 differences'));
      assert((await status()) === '1 / 3 differences · 1 changed, 2 only left, 2 only right', `status: ${await status()}`);
      const cur = await page.$$eval('.df-row.cur', (rows) => rows.map((r) => r.className));
      assert(cur.length === 1 && cur[0].includes('k-chg'), `the first difference is current: ${cur}`);
      const marks = await page.$$eval('.df-row.cur mark', (ms) => ms.map((m) => m.textContent));
      assert(JSON.stringify(marks) === '["20","twenty"]', `the changed parts are highlighted: ${marks}`);
      assert((await page.$$('.df-map .df-mark')).length === 3, 'one map mark per difference');
      // Only the rows near the view exist.
      assert((await page.$$('.df-row')).length < 120, 'rows are drawn virtually');
      await page.screenshot({ path: join(SHOTS, 'compare-diff.png') });
      const heights = await page.$$eval('.df-map .df-mark', (ms) => ms.map((m) => m.getBoundingClientRect().height));
      assert(heights.every((h) => h >= 3), `every map mark is at least 3 pixels high: ${heights}`);
      // A click on a mark jumps to its difference.
      await page.click('.df-map .df-mark[data-i="2"]');
      await page.waitForFunction(() => document.querySelector('.df-status')?.textContent?.startsWith('3 / 3'));
      await page.click('.df-map .df-mark[data-i="0"]');
      await page.waitForFunction(() => document.querySelector('.df-status')?.textContent?.startsWith('1 / 3'));
      await page.keyboard.press('F8');
      await page.waitForFunction(() => document.querySelector('.df-status')?.textContent?.startsWith('2 / 3'));
      await page.keyboard.press('n');
      await page.waitForFunction(() => document.querySelector('.df-status')?.textContent?.startsWith('3 / 3'));
      assert(await page.$eval('.df-tools .btn.primary', (b) => b.disabled), 'Next is disabled at the last difference');
      await page.keyboard.press('p');
      await page.waitForFunction(() => document.querySelector('.df-status')?.textContent?.startsWith('2 / 3'));
      await page.keyboard.press('c');
      assert(await page.$eval('.df-opt input', (i) => i.checked), 'c turns Ignore case on');
      await page.waitForFunction(() => document.querySelector('.df-status')?.textContent?.startsWith('1 / 3'));
      await page.keyboard.press('c');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.df-window', { state: 'detached' });
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
    } finally {
      await context.close();
    }
  });

  test('compare folders: Shift+F2 marks what is missing or different on this level only', async () => {
    const L = fresh('cmpd-l');
    const R = fresh('cmpd-r');
    for (const d of [L, R]) {
      writeFileSync(join(d, 'same.txt'), 'same');
      mkdirSync(join(d, 'both'));
      at(join(d, 'same.txt'), 100);
    }
    writeFileSync(join(L, 'both', 'inner.txt'), 'only deep down');
    writeFileSync(join(L, 'only-left.txt'), 'l');
    mkdirSync(join(L, 'lonely-dir'));
    writeFileSync(join(R, 'only-right.txt'), 'r');
    writeFileSync(join(L, 'newer.txt'), 'abc');
    writeFileSync(join(R, 'newer.txt'), 'abc');
    at(join(R, 'newer.txt'), 3600);
    writeFileSync(join(L, 'size.txt'), 'short');
    writeFileSync(join(R, 'size.txt'), 'longer text');
    at(join(L, 'size.txt'), 50);
    at(join(R, 'size.txt'), 50);
    const { context, page, errors } = await newPage({ desktop: true });
    try {
      await open(page, L, R);
      await page.keyboard.press('Shift+F2');
      await page.waitForFunction(() => document.querySelector('.toast.show')?.textContent?.startsWith('Different or missing'));
      const toast = await page.textContent('.toast');
      assert(toast === 'Different or missing on the other side: 3 marked on the left, 2 on the right.', toast);
      const marked = (side) => page.$$eval(`.panel.${side} .rows .row[aria-selected="true"]`, (rows) => rows.map((r) => r.dataset.name).sort());
      assert(JSON.stringify(await marked('left')) === '["newer.txt","only-left.txt","size.txt"]', `left marks ${await marked('left')}`);
      assert(JSON.stringify(await marked('right')) === '["only-right.txt","size.txt"]', `right marks ${await marked('right')}`);
      await page.screenshot({ path: join(SHOTS, 'compare-dirs.png') });
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
    } finally {
      await context.close();
    }
  });

  test('synchronise with mirror: diff -rq is silent and the extras are in the trash', async () => {
    if (!need('diff', 'diffutils') || !need('gio', 'libglib2.0-bin') || !need('dbus-run-session', 'dbus')) return;
    const L = fresh('sync-l');
    const R = fresh('sync-r');
    writeFileSync(join(L, 'a.txt'), 'new on the left');
    mkdirSync(join(L, 'sub', 'deep'), { recursive: true });
    writeFileSync(join(L, 'sub', 'deep', 'b.txt'), 'deep');
    writeFileSync(join(L, 'changed.txt'), 'the left one wins');
    writeFileSync(join(R, 'changed.txt'), 'stale right');
    at(join(R, 'changed.txt'), 3600);
    writeFileSync(join(L, 'older-left.txt'), 'left, but older');
    writeFileSync(join(R, 'older-left.txt'), 'right, newer');
    at(join(L, 'older-left.txt'), 3600);
    const stamp = Date.now();
    writeFileSync(join(R, `extra-${stamp}.txt`), 'only on the right');
    mkdirSync(join(R, `extra-dir-${stamp}`));
    writeFileSync(join(R, `extra-dir-${stamp}`, 'x.txt'), 'x');
    const { context, page, errors } = await newPage({ desktop: true });
    try {
      await open(page, L, R);
      await page.keyboard.press('Control+Shift+F2');
      await page.waitForSelector('.sync-dialog');
      assert((await page.textContent('.sy-status')) === 'Press Compare (Enter) to compare the two folders.', 'the status before a comparison');
      await page.check('.sync-dialog input[data-opt="mirror"]');
      await page.click('.sync-dialog .dlg-btns .btn.primary');
      await page.waitForSelector('.sy-list .sy-row');
      const rows = await page.$$eval('.sy-list .sy-row', (rs) => rs.map((r) => `${r.children[0].textContent}|${r.children[6].textContent}|${r.className}`));
      const want = [
        `|[extra-dir-${stamp}]|sy-row s-rightOnly a-deleteRight`,
        '[sub]||sy-row s-leftOnly a-toRight',
        'a.txt||sy-row s-leftOnly a-toRight',
        'changed.txt|changed.txt|sy-row s-leftNewer a-toRight',
        `|extra-${stamp}.txt|sy-row s-rightOnly a-deleteRight`,
        'older-left.txt|older-left.txt|sy-row s-rightNewer a-toRight',
      ];
      const got = rows.map((r) => r.replace(' cur', '')).sort();
      assert(JSON.stringify(got) === JSON.stringify([...want].sort()), `rows ${JSON.stringify(got)}`);
      assert((await page.textContent('.sy-status')).startsWith('4 to the right'), `status ${await page.textContent('.sy-status')}`);
      const counts = await page.$$eval('.sy-show', (bs) => bs.map((b) => `${b.dataset.group} ${b.textContent}`));
      assert(counts[0] === 'toRight → 6' && counts[1] === 'toLeft ← 0' && counts[2] === 'differ ≠ 0', `the Show toggles count their rows: ${counts}`);
      await page.screenshot({ path: join(SHOTS, 'sync-compared.png') });
      await page.focus('.sy-list');
      await page.keyboard.press('Control+Enter');
      await page.waitForFunction(() => [...document.querySelectorAll('.overlay .dialog')].some((d) => d.textContent.includes('Delete 2 items on the right (recycle bin).')));
      await page.screenshot({ path: join(SHOTS, 'sync-confirm.png') });
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('.sy-status')?.textContent?.startsWith('6 items synchronized.'), null, { timeout: 20000 }).catch(async () => {
        throw new Error(`status ${await page.textContent('.sy-status')} / ${await page.textContent('.overlay:last-child')}`);
      });
      assert((await page.textContent('.sy-status')) === '6 items synchronized. The two folders are identical.', await page.textContent('.sy-status'));
      await page.screenshot({ path: join(SHOTS, 'sync-done.png') });

      const d = spawnSync('diff', ['-rq', L, R], { encoding: 'utf8' });
      assert(d.status === 0 && d.stdout === '', `diff -rq: ${d.stdout}${d.stderr}`);
      const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local/share') };
      const t = spawnSync('dbus-run-session', ['--', 'gio', 'trash', '--list'], { encoding: 'utf8', env, timeout: 30000 });
      assert(t.status === 0, `gio trash --list: ${t.stderr}`);
      for (const n of [`extra-${stamp}.txt`, `extra-dir-${stamp}`]) assert(t.stdout.includes(join(R, n)), `${n} is in the trash: ${t.stdout}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.sync-dialog', { state: 'detached' });
      assert(errors.length === 0, `page errors: ${errors.join(' | ')}`);
    } finally {
      await context.close();
    }
  });
}
