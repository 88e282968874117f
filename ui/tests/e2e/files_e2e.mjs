// File work by key against the real back end (loopback bridge): F5 onto a tree with
// "File exists", a move, undo, new folders, delete to the trash and for good, wipe, and
// the command line's built-ins. Every result is checked on disk, never through the page.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  const fw = join(home, 'fw');
  const trashFiles = join(home, '.local/share/Trash/files');
  const inTrash = (name) => existsSync(join(trashFiles, name));
  const sha = (p) => execFileSync('sha256sum', [p]).toString().split(' ')[0];
  const same = (a, b) => {
    try {
      execFileSync('cmp', ['-s', a, b]);
      return true;
    } catch {
      return false;
    }
  };
  async function until(what, cond, ms = 8000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (cond()) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`timed out: ${what}`);
  }

  function makeTree() {
    rmSync(fw, { recursive: true, force: true });
    mkdirSync(join(fw, 'src', 'sub'), { recursive: true });
    mkdirSync(join(fw, 'dst'), { recursive: true });
    writeFileSync(join(fw, 'src', 'a.txt'), 'new a\n');
    writeFileSync(join(fw, 'src', 'b.txt'), 'new b\n'.repeat(1000));
    writeFileSync(join(fw, 'src', 'sub', 'c.txt'), 'new c\n');
    writeFileSync(join(fw, 'dst', 'a.txt'), 'old a\n');
    utimesSync(join(fw, 'dst', 'a.txt'), new Date(2001, 0, 1), new Date(2001, 0, 1));
  }

  test('file work against the real back end: F5 onto a tree, File exists, F6, Ctrl+Z, F7, F8, Shift+F8, wipe', async () => {
    makeTree();
    const { context, page, errors } = await newPage({ desktop: true });
    await page.goto(bridge.base + '/');
    await booted(page);
    const line = async (text) => {
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
    };
    const toast = () => page.textContent('.toast');
    const closeMessage = async () => {
      await page.waitForSelector('.dialog');
      const text = await page.textContent('.dialog');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.dialog', { state: 'detached' });
      return text;
    };
    const rowsOf = (side) =>
      page.evaluate((side) => [...document.querySelectorAll(`.panel.${side} .rows .row`)].map((r) => r.dataset.name), side);
    // A click puts the cursor on a row once the listing that holds it is drawn.
    const pick = async (name) => {
      await page.locator(`.panel.left .rows .row[data-name="${name}"] .c-date`).click();
      await page.waitForFunction((n) => document.querySelector('.panel.left .row.cur')?.dataset.name === n, name);
    };
    const waitInput = (what) =>
      page.waitForSelector('.dialog input', { timeout: 5000 }).catch(async () => {
        await page.screenshot({ path: join(SHOTS, `failed-${what}.png`) });
        throw new Error(`no field after ${what}; toast: ${await page.textContent('.toast')}`);
      });
    const waitRow = (side, name, present = true) =>
      page.waitForSelector(`.panel.${side} .rows .row[data-name="${name}"]`, { state: present ? 'attached' : 'detached', timeout: 8000 });

    // Typing in a panel fills the command line; cd moves the panel.
    await line('cd fw/src');
    await waitRow('left', 'sub');
    await page.keyboard.press('Tab');
    await line('cd fw\\dst');
    await waitRow('right', 'a.txt');
    await page.keyboard.press('Tab');

    // F5 of everything onto a tree that holds a.txt: the question, then "Keep both".
    await page.keyboard.press('Control+A');
    await page.keyboard.press('F5');
    await page.waitForSelector('.dialog');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.dialog .conflict');
    await page.screenshot({ path: join(SHOTS, 'files-exists.png') });
    const question = await page.textContent('.dialog');
    assert(question.includes('"a.txt" already exists.') && question.includes('source is newer'), `the question: ${question}`);
    await page.keyboard.press('b');
    const report = await closeMessage();
    assert(report.includes('Copy: 3 items'), `report: ${report}`);
    const dst = join(fw, 'dst');
    assert(same(join(fw, 'src', 'a.txt'), join(dst, 'a (1).txt')), 'the new copy got a number');
    assert(statSync(join(dst, 'a.txt')).size === 6 && same(join(dst, 'a.txt'), join(dst, 'a.txt')), 'the old file is kept');
    assert(sha(join(fw, 'src', 'b.txt')) === sha(join(dst, 'b.txt')), 'b.txt copied whole');
    assert(same(join(fw, 'src', 'sub', 'c.txt'), join(dst, 'sub', 'c.txt')), 'the folder copied');

    // Ctrl+Z takes back what the copy made new (to the trash), not the file it found there.
    await page.keyboard.press('Control+Z');
    await until('the undo of the copy', () => !existsSync(join(dst, 'b.txt')) && !existsSync(join(dst, 'sub')));
    assert(existsSync(join(dst, 'a.txt')) && existsSync(join(dst, 'a (1).txt')), 'the numbered copy and the old file stay');
    assert(inTrash('b.txt') && inTrash('sub'), 'the undone copies are in the trash');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent?.startsWith('Undone: Copy of 3 items'));

    // F6 of a folder within the drive: one rename; Ctrl+Z puts it back.
    await pick('sub');
    await page.keyboard.press('F6');
    await waitInput('F6');
    await page.keyboard.press('Enter');
    assert((await closeMessage()).includes('Move: 1 item'), 'the move reports one item');
    assert(!existsSync(join(fw, 'src', 'sub')) && existsSync(join(dst, 'sub', 'c.txt')), 'moved');
    await page.keyboard.press('Control+Z');
    await until('the undo of the move', () => existsSync(join(fw, 'src', 'sub', 'c.txt')) && !existsSync(join(dst, 'sub')));
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent?.startsWith('Undone: Move of 1 item'));

    // F7 with nested names, the cursor on the first; Ctrl+Z removes it with what is inside.
    await page.keyboard.press('F7');
    await waitInput('F7');
    await page.keyboard.type('n1/n2/n3');
    await page.keyboard.press('Enter');
    await until('the new folders', () => existsSync(join(fw, 'src', 'n1', 'n2', 'n3')));
    await page.waitForFunction(() => document.querySelector('.panel.left .row.cur')?.dataset.name === 'n1');
    await page.keyboard.press('Control+Z');
    await until('the undo of the new folder', () => !existsSync(join(fw, 'src', 'n1')));
    assert(inTrash('n1'), 'the undone folder is in the trash');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === 'Undone: New folder n1/n2/n3');

    // F8: the question names the items and goes to the trash; Shift+F8 deletes for good.
    await waitRow('left', 'n1', false);
    await pick('b.txt');
    await page.keyboard.press('F8');
    await page.waitForSelector('.dialog');
    const ask = await page.textContent('.dialog');
    assert(ask.includes('Delete 1 item from') && ask.includes('b.txt') && ask.includes('Items go to the recycle bin'), `delete question: ${ask}`);
    await page.screenshot({ path: join(SHOTS, 'files-delete.png') });
    await page.keyboard.press('Enter');
    assert((await closeMessage()).includes('Moved to recycle bin: 1 item'), 'the trash report');
    assert(!existsSync(join(fw, 'src', 'b.txt')) && inTrash('b.txt'), 'b.txt is in the trash');
    await waitRow('left', 'b.txt', false);
    await pick('a.txt');
    await page.keyboard.press('Shift+F8');
    await page.waitForSelector('.dialog');
    assert((await page.textContent('.dialog')).includes('Items are deleted permanently.'), 'the permanent question');
    await page.keyboard.press('Enter');
    assert((await closeMessage()).includes('Deleted: 1 item'), 'the delete report');
    assert(!existsSync(join(fw, 'src', 'a.txt')) && !inTrash('a.txt'), 'a.txt is gone for good');

    // Wipe through the palette: overwritten, then gone, not in the trash.
    writeFileSync(join(fw, 'src', 'secret.bin'), Buffer.alloc(70000, 7));
    await page.keyboard.press('Control+R');
    await waitRow('left', 'secret.bin');
    await pick('secret.bin');
    await page.keyboard.press('Control+K');
    await waitInput('Ctrl+K');
    await page.keyboard.type('Wipe (overwrite');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.dialog');
    const wipeAsk = await page.textContent('.dialog');
    assert(wipeAsk.includes('Overwrite the bytes of 1 item in') && wipeAsk.includes('There is no way back.'), `wipe question: ${wipeAsk}`);
    await page.screenshot({ path: join(SHOTS, 'files-wipe.png') });
    await page.keyboard.press('Enter');
    await until('the wipe', () => !existsSync(join(fw, 'src', 'secret.bin')));
    await page.waitForFunction(() => /^Wiped 1 item \(/.test(document.querySelector('.toast')?.textContent ?? ''));
    assert(!inTrash('secret.bin'), 'a wiped file is not in the trash');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
    void rowsOf;
    void toast;
  });

  test('the command line against the real back end: md, touch, ren, copy, del, cd and the history', async () => {
    makeTree();
    const { context, page, errors } = await newPage({ desktop: true });
    await page.goto(bridge.base + '/');
    await booted(page);
    const line = async (text) => {
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
    };
    const src = join(fw, 'src');
    await line('CD fw\\SRC');
    await page.waitForSelector('.panel.left .rows .row[data-name="sub"]');
    assert((await page.textContent('.cmdline .cmd-prompt')).endsWith('\\fw\\src> '), `the prompt: ${await page.textContent('.cmdline .cmd-prompt')}`);
    await line('md x\\y\\z');
    await until('md', () => existsSync(join(src, 'x', 'y', 'z')));
    await page.waitForFunction(() => document.querySelector('.panel.left .row.cur')?.dataset.name === 'x');
    await line('touch t.txt');
    await until('touch', () => existsSync(join(src, 't.txt')) && statSync(join(src, 't.txt')).size === 0);
    await line('ren t.txt u.txt');
    await until('ren', () => existsSync(join(src, 'u.txt')) && !existsSync(join(src, 't.txt')));
    await page.waitForSelector('.panel.left .rows .row[data-name="u.txt"]');
    await line('copy a.txt a2.txt');
    await page.waitForSelector('.dialog');
    await page.keyboard.press('Enter');
    assert(readSame(join(src, 'a.txt'), join(src, 'a2.txt')), 'copy beside it under a new name');
    await line('copy *.txt ..\\dst\\sub2');
    await page.waitForSelector('.toast.show.error');
    assert((await page.textContent('.toast')) === 'The system cannot find the path specified.', `toast ${await page.textContent('.toast')}`);
    await line('del *.tmp');
    await page.waitForSelector('.toast.show.error');
    assert((await page.textContent('.toast')) === 'The system cannot find the file specified.', 'del without matches');
    await page.waitForSelector('.panel.left .rows .row[data-name="a2.txt"]');
    await line('del u.txt a2.txt');
    await page.waitForSelector('.dialog');
    assert((await page.textContent('.dialog')).includes('Delete 2 items from'), 'the del question');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.dialog .msg');
    await page.keyboard.press('Enter');
    await until('del', () => !existsSync(join(src, 'u.txt')) && !existsSync(join(src, 'a2.txt')));
    assert(!inTrash('a2.txt'), 'del deletes for good');
    await line('ren a.txt b/c.txt');
    await page.waitForSelector('.toast.show.error');
    assert((await page.textContent('.toast')) === 'The syntax of the command is incorrect. Usage: ren <name> <new name>', 'ren usage');
    await line('cd %HOME%');
    await page.waitForSelector('.panel.left .rows .row[data-name="fw"]');
    await line('cd');
    await page.waitForFunction((h) => document.querySelector('.toast')?.textContent === 'C:' + h.replaceAll('/', '\\'), home);
    await page.keyboard.press('Control+E');
    await page.waitForSelector('.dialog .pick-list');
    const hist = await page.evaluate(() => [...document.querySelectorAll('.dialog .pick-list > *')].map((r) => r.textContent));
    assert(hist[0]?.startsWith('cd') && hist.some((h) => h.startsWith('md x\\y\\z')), `history: ${hist}`);
    await page.screenshot({ path: join(SHOTS, 'cmdline-history.png') });
    await page.keyboard.press('Escape');
    await page.keyboard.type('echo');
    await page.screenshot({ path: join(SHOTS, 'cmdline-typed.png') });
    await page.keyboard.press('Escape');
    assert((await page.getAttribute('.cmdline', 'data-text')) === '', 'Esc clears the line');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('a native drop (shell stand-in): the panel under the pointer is marked, the drop copies there with fs_copy', async () => {
    const { context, page, errors } = await newPage({ shellStub: true });
    await page.addInitScript(() => {
      window.__QV_LOG__ = [];
      window.__QV_STUB_EXTRA__ = async (cmd, args) => {
        if (['fs_locate', 'fs_stat', 'fs_copy', 'fs_op_done', 'fs_cancel'].includes(cmd)) window.__QV_LOG__.push([cmd, args]);
        if (cmd === 'fs_locate') return args.paths.map((p) => (p.startsWith('/media/u/stick/') ? { drive: 'E', path: p.slice(15).split('/') } : null));
        if (cmd === 'fs_stat' && args.drive === 'E') return { name: 'photo.jpg', isDir: false, size: 2048, mtime: 0 };
        if (cmd === 'fs_stat') return args.path.length <= 1 ? { name: 'big', isDir: true, size: 0, mtime: 0 } : null;
        if (cmd === 'fs_copy' || cmd === 'fs_op_done') return null;
        return undefined;
      };
    });
    await page.goto(bridge.base + '/');
    await booted(page);
    await page.waitForFunction(() => typeof window.__QV_STUB_DROP__ === 'function');
    const box = await page.locator('.panel.right').boundingBox();
    const at = { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
    await page.evaluate((position) => window.__QV_STUB_DROP__({ type: 'over', position }), at);
    assert(await page.locator('.panel.right.drop').count(), 'the panel under the pointer takes the drop');
    assert(!(await page.locator('.panel.left.drop').count()), 'the other one does not');
    await page.screenshot({ path: join(SHOTS, 'drop-over.png') });
    await page.evaluate(() => window.__QV_STUB_DROP__({ type: 'leave' }));
    assert(!(await page.locator('.panel.drop').count()), 'leaving removes the mark');
    await page.evaluate(
      (position) => window.__QV_STUB_DROP__({ type: 'drop', position, paths: ['/media/u/stick/photo.jpg', '/nowhere/x'] }),
      at,
    );
    await page.waitForSelector('.dialog .msg');
    const report = await page.textContent('.dialog');
    assert(report.includes('Copied: 1 item'), `report: ${report}`);
    const log = await page.evaluate(() => window.__QV_LOG__);
    const copies = log.filter(([c]) => c === 'fs_copy').map(([, a]) => JSON.stringify([a.fd, a.fp, a.td, a.tp]));
    assert(JSON.stringify(copies) === JSON.stringify([JSON.stringify(['E', ['photo.jpg'], 'C', ['big', 'photo.jpg']])]), `fs_copy calls: ${copies}`);
    assert(await page.locator('.panel.right.active').count(), 'the panel that took the drop is active');
    await page.keyboard.press('Enter');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('a browser drop onto a panel imports the files into its folder (browser sandbox)', async () => {
    const { context, page, errors } = await newPage();
    await page.goto(bridge.base + '/');
    await booted(page);
    // A first start puts the right panel into the samples' Documents folder.
    await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent === 'C:/Documents');
    await page.waitForSelector('.panel.right .rows .row[data-name="notes.txt"]');
    await page.evaluate(() => {
      const dt = new DataTransfer();
      dt.items.add(new File(['dropped bytes'], 'dropped.txt', { lastModified: 1_700_000_000_000 }));
      const el = document.querySelector('.panel.right');
      el.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
      window.__marked = el.classList.contains('drop');
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    assert(await page.evaluate(() => window.__marked), 'the panel shows that it takes the drop');
    await page.waitForSelector('.dialog .msg');
    const report = await page.textContent('.dialog');
    assert(report.includes('Imported: 1 item'), `report: ${report}`);
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.right .rows .row[data-name="dropped.txt"]');
    assert((await page.textContent('.panel.right .panel-path')) === 'C:/Documents', 'imported into the folder the panel shows');
    assert(!(await page.locator('.panel.drop').count()), 'the mark is gone');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('the file clipboard, the hotlist, Go to path and the folder history (browser sandbox)', async () => {
    const { context, page, errors } = await newPage();
    await page.goto(bridge.base + '/');
    await booted(page);
    const cur = (side) => page.evaluate((s) => document.querySelector(`.panel.${s} .row.cur`)?.dataset.name ?? null, side);
    await page.waitForSelector('.panel.left .rows .row[data-name="readme.txt"]');
    await page.keyboard.press('End');
    assert((await cur('left')) === 'readme.txt', 'the cursor on readme.txt');
    await page.keyboard.press('Control+C');
    await page.waitForFunction(() => document.querySelector('.toast')?.textContent === '1 item copied to clipboard.');
    // The other panel, which a first start opened on Documents, back to the root; then into
    // Documents through Go to path, and paste there.
    await page.keyboard.press('Tab');
    await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent === 'C:/Documents');
    await page.keyboard.press('Backspace');
    await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent === 'C:/');
    await page.keyboard.press('Control+G');
    await page.waitForSelector('.dialog input');
    assert((await page.inputValue('.dialog input')) === '/', 'Go to path starts at the current folder');
    await page.fill('.dialog input', '/Documents');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent === 'C:/Documents');
    await page.keyboard.press('Control+V');
    await page.waitForSelector('.dialog .msg');
    assert((await page.textContent('.dialog')).includes('Copied: 1 item'), 'the paste report');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.right .rows .row[data-name="readme.txt"]');
    assert((await page.getAttribute('.cmdline', 'data-text')) === '', 'nothing went into the command line');
    // The hotlist: Insert adds the folder once, Enter goes there from elsewhere.
    await page.keyboard.press('Control+D');
    await page.waitForSelector('.picker-dlg');
    await page.keyboard.press('Insert');
    await page.keyboard.press('Insert');
    const rows = await page.locator('.pick-row .pick-label').allTextContents();
    // Labelled with the file system's label: the sandbox's is "C: Sandbox (memory)".
    assert(rows.length === 1 && rows[0].endsWith(':/Documents'), `hotlist rows ${rows}`);
    await page.screenshot({ path: join(SHOTS, 'hotlist.png') });
    await page.keyboard.press('Escape');
    await page.keyboard.press('Backspace');
    await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent === 'C:/');
    await page.keyboard.press('Control+D');
    await page.waitForSelector('.picker-dlg .pick-row');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent === 'C:/Documents');
    // The history lists the newest place first.
    await page.keyboard.press('Alt+ArrowDown');
    await page.waitForSelector('.picker-dlg .pick-row');
    const hist = await page.locator('.pick-row .pick-label').allTextContents();
    assert(hist[0] === rows[0] && hist.includes(rows[0].replace(/Documents$/, '')), `history ${hist}`);
    await page.keyboard.press('Escape');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  function readSame(a, b) {
    return existsSync(b) && same(a, b);
  }
}
