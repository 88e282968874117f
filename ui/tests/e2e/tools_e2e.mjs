// The page's tools against the real back end (loopback bridge): checksums, properties,
// attributes, tags, collections, the folder-tree export, a git commit and batch images.
// Results are checked on disk with Debian's own programs.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  const tools = join(home, 'tools');
  const sh = (prog, args, cwd) => execFileSync(prog, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] }).toString();

  async function open(folder) {
    const { context, page, errors } = await newPage({ desktop: true });
    await page.goto(bridge.base + '/');
    await booted(page);
    await page.keyboard.type(`cd ${folder}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction((f) => document.querySelector('.panel.left .panel-path')?.textContent.endsWith('/' + f), folder);
    await page.waitForSelector('.panel.left .rows .row[data-i]');
    return { context, page, errors };
  }
  // A command by its title through the command palette.
  async function command(page, title) {
    await seen(page);
    await page.keyboard.press('Control+Shift+P');
    await page.waitForSelector('.picker-dlg .pick-in', { timeout: 5000 }).catch(async () => {
      await page.screenshot({ path: join(SHOTS, 'tools-failed-palette.png') });
      throw new Error(`no palette for ${title}; focus on ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120))}`);
    });
    await page.keyboard.type(title);
    const row = page.locator('.picker-dlg .pick-row', { has: page.locator('.pick-label', { hasText: new RegExp(`^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`) }) });
    await row.first().click({ timeout: 3000 }).catch(async () => {
      throw new Error(`palette: ${await page.textContent('.picker-dlg')}`);
    });
    await page.waitForSelector('.picker-dlg', { state: 'detached' });
  }
  async function pick(page, name, side = 'left') {
    await page.locator(`.panel.${side} .rows .row[data-name="${name}"] .c-date`).click();
    await page.waitForFunction(([s, n]) => document.querySelector(`.panel.${s} .row.cur`)?.dataset.name === n, [side, name]);
  }
  const dialogText = async (page, title) => {
    await page.waitForFunction((t) => document.querySelector('.dialog .dlg-title-text')?.textContent === t, title, { timeout: 15000 }).catch(async () => {
      throw new Error(`no "${title}" window; toast: ${await page.textContent('.toast').catch(() => '')}; dialog: ${await page.textContent('.dialog').catch(() => '')}`);
    });
    return page.textContent('.dialog .dlg-body');
  };
  const closeDialog = async (page) => {
    await page.keyboard.press('Escape');
    await page.waitForSelector('.dialog', { state: 'detached' });
  };
  // A toast stays a few seconds: the text shown before an action is no answer to it.
  const seen = (page) => page.evaluate(() => document.querySelectorAll('.toast').forEach((t) => (t.textContent = '')));
  const toastWith = (page, text) =>
    page.waitForFunction((t) => [...document.querySelectorAll('.toast')].some((e) => e.textContent.includes(t)), text, { timeout: 15000 }).catch(async () => {
      throw new Error(`no toast "${text}": ${await page.evaluate(() => [...document.querySelectorAll('.toast')].map((e) => e.textContent).join(' | '))}`);
    });
  async function until(what, cond, ms = 10000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (cond()) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`timed out: ${what}`);
  }

  test('tools against the real back end: the Checksums window, a .md5 that md5sum -c passes, verify with a file gone and one changed', async () => {
    const dir = join(tools, 'sums');
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'alpha.bin'), Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 31) & 0xff)));
    writeFileSync(join(dir, 'with blank.txt'), 'hello\n');
    writeFileSync(join(dir, 'empty'), '');
    const { context, page, errors } = await open('tools/sums');
    await pick(page, 'alpha.bin');
    await page.keyboard.press('Control+Shift+K');
    const text = await dialogText(page, 'Checksums');
    const f = join(dir, 'alpha.bin');
    const want = [
      'alpha.bin',
      '',
      `MD5     ${sh('md5sum', [f]).split(' ')[0]}`,
      `SHA-1   ${sh('sha1sum', [f]).split(' ')[0]}`,
      `SHA-256 ${sh('sha256sum', [f]).split(' ')[0]}`,
      `BLAKE3  ${sh('b3sum', [f]).split(' ')[0]}`,
      `CRC-32  ${sh('rhash', ['--crc32', '--simple', f]).trim().split(/\s+/)[0].toUpperCase()}`,
    ].join('\n');
    assert(text === want, `the Checksums window:\n${text}\nexpected\n${want}`);
    await page.screenshot({ path: join(SHOTS, 'tools-checksums.png') });
    await closeDialog(page);

    await command(page, 'Create checksum file (.md5 / .sfv)');
    await dialogText(page, 'Create checksum file');
    await page.keyboard.press('m');
    await page.waitForSelector('.dialog input');
    assert((await page.inputValue('.dialog input')) === 'sums.md5', 'the default name is the folder name');
    await page.keyboard.press('Enter');
    await toastWith(page, 'Checksum file sums.md5 written.');
    await page.waitForFunction(() => document.querySelector('.panel.left .row.cur')?.dataset.name === 'sums.md5');
    const check = sh('md5sum', ['--strict', '-c', 'sums.md5'], dir);
    assert(check.split('\n').filter((l) => l.endsWith(': OK')).length === 3, `md5sum -c: ${check}`);
    assert(readFileSync(join(dir, 'sums.md5'), 'latin1').endsWith('\r\n'), 'CR LF lines');

    // A second run asks before replacing the list; the list never names itself.
    await command(page, 'Create checksum file (.md5 / .sfv)');
    await dialogText(page, 'Create checksum file');
    await page.keyboard.press('m');
    await page.waitForSelector('.dialog input');
    await page.keyboard.press('Enter');
    const ask = await dialogText(page, 'Create checksum file');
    assert(ask.includes('sums.md5 already exists. Replace it?'), `the question: ${ask}`);
    await page.keyboard.press('Enter');
    await toastWith(page, 'Checksum file sums.md5 written.');
    assert(!readFileSync(join(dir, 'sums.md5'), 'utf8').includes('sums.md5'), 'the list leaves itself out');

    unlinkSync(join(dir, 'empty'));
    writeFileSync(join(dir, 'with blank.txt'), 'changed\n');
    await pick(page, 'sums.md5');
    await command(page, 'Verify checksum file');
    const report = await dialogText(page, 'Checksums verified');
    assert(report === 'OK:\n  alpha.bin\n\nDifferent:\n  with blank.txt\n\nMissing:\n  empty — Not found', `verify:\n${report}`);
    await page.screenshot({ path: join(SHOTS, 'tools-verified.png') });
    await closeDialog(page);

    // The SHA-256 column fills for every file of the folder.
    await command(page, 'Calculate hashes (SHA-256 column)');
    await toastWith(page, 'hashes written to the column.');
    const cells = await page.evaluate(() =>
      Object.fromEntries([...document.querySelectorAll('.panel.left .rows .row')].map((r) => [r.dataset.name, r.querySelector('.c-hash')?.textContent ?? null])),
    );
    for (const n of ['alpha.bin', 'with blank.txt', 'sums.md5'])
      assert(cells[n] === sh('sha256sum', [join(dir, n)]).split(' ')[0], `the hash column of ${n}: ${JSON.stringify(cells)}`);
    await page.screenshot({ path: join(SHOTS, 'tools-hash-column.png') });
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('tools against the real back end: properties, attributes, tags, a collection copied by F5, the folder tree', async () => {
    const dir = join(tools, 'props');
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(join(dir, 'proj', 'src', 'lib'), { recursive: true });
    mkdirSync(join(dir, 'proj', 'docs'), { recursive: true });
    mkdirSync(join(dir, 'out'), { recursive: true });
    for (const [n, size] of [['proj/readme', 120], ['proj/src/main.c', 4000], ['proj/src/lib/util.c', 777], ['proj/docs/guide.md', 10]])
      writeFileSync(join(dir, n), 'x'.repeat(size));
    writeFileSync(join(dir, 'note.txt'), 'note\n');
    writeFileSync(join(dir, 'other.txt'), 'other\n');
    const { context, page, errors } = await open('tools/props');
    // The other panel shows the folder the tree and the copy go to.
    await page.keyboard.press('Tab');
    await page.keyboard.type('cd tools/props/out');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.panel.right .panel-path')?.textContent.endsWith('/out'));
    await page.keyboard.press('Tab');

    await pick(page, 'proj');
    await page.keyboard.press('Alt+Enter');
    const props = await dialogText(page, 'Properties');
    const bytes = Number(sh('du', ['-sb', '--apparent-size', join(dir, 'proj')]).split('\t')[0]) -
      ['proj', 'proj/src', 'proj/src/lib', 'proj/docs'].reduce((s, d) => s + statSync(join(dir, d)).size, 0);
    assert(bytes === 4907, `du -sb less the folders' own bytes: ${bytes}`);
    assert(props.includes('Name:  proj') && props.includes(`Location:  ${join(dir, 'proj')}`) && props.includes('Type:  Folder'), `properties:\n${props}`);
    assert(/\(4\D907 bytes\)/.test(props) && props.includes('Contains:  4 files, 4 folders'), `properties:\n${props}`);
    await page.screenshot({ path: join(SHOTS, 'tools-properties.png') });
    await closeDialog(page);

    // Attributes: read-only and a date on two files, checked with stat.
    await pick(page, 'note.txt');
    await page.keyboard.press('Insert');
    await page.keyboard.press('Insert');
    await page.waitForFunction(() => document.querySelectorAll('.panel.left .row.sel').length === 2);
    await seen(page);
    await page.keyboard.press('Control+Alt+A');
    const form = await dialogText(page, 'Attributes');
    assert(form.includes('Setting the attributes of 2 items'), `attributes form: ${form}`);
    await page.selectOption('.dialog select[name="readonly"]', 'yes');
    await page.fill('.dialog input[name="mtime"]', '2024-05-17 14:30');
    await page.screenshot({ path: join(SHOTS, 'tools-attributes.png') });
    await page.keyboard.press('Enter');
    await toastWith(page, 'Attributes set on 2 items.');
    for (const n of ['note.txt', 'other.txt']) {
      const [mode, mtime] = sh('stat', ['-c', '%a %Y', join(dir, n)]).trim().split(' ');
      assert((parseInt(mode, 8) & 0o222) === 0, `${n} has no write bit: ${mode}`);
      assert(Number(mtime) === new Date(2024, 4, 17, 14, 30).getTime() / 1000, `${n} mtime ${mtime}`);
    }

    // Tags on both marked files.
    await command(page, 'Tags...');
    await dialogText(page, 'Tags for 2 files');
    await page.fill('.dialog input[name="tags"]', 'red, , blue,');
    await page.keyboard.press('Enter');
    await toastWith(page, 'Tagged 2 files.');
    const db = join(home, '.local/share/Quorvantile/tags.db');
    const rows = sh('sqlite3', [db, `SELECT path, replace(tags, char(10), '|') FROM tags WHERE path LIKE '${dir}/%' ORDER BY path`]).trim();
    assert(rows === `${dir}/note.txt|red|blue\n${dir}/other.txt|red|blue`, `tags rows: ${rows}`);

    // A new collection of the two files; then F5 on one of them copies it to the other panel.
    await command(page, 'Add to collection...');
    await dialogText(page, 'New collection');
    await page.keyboard.type('Trip');
    await page.keyboard.press('Enter');
    await toastWith(page, 'Added 2 items to "Trip".');
    await page.keyboard.press('Control+Shift+G');
    await dialogText(page, 'Collections (Ctrl+Shift+G)');
    await page.keyboard.press('Enter');
    await dialogText(page, 'Trip');
    await page.screenshot({ path: join(SHOTS, 'tools-collection.png') });
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('F5');
    const copied = await dialogText(page, 'Copy: 1 item.');
    assert(copied !== null, 'the copy reports');
    await page.keyboard.press('Enter');
    await until('the copy', () => existsSync(join(dir, 'out', 'other.txt')));

    // The folder tree of proj lands in the other panel and equals tree's own.
    await pick(page, 'proj');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.panel.left .panel-path')?.textContent.endsWith('/proj'));
    await command(page, 'Export folder tree...');
    await toastWith(page, 'Folder tree written to proj.tree.txt.');
    const written = readFileSync(join(dir, 'out', 'proj.tree.txt'), 'utf8');
    const want = sh('tree', ['-F', '--dirsfirst', '--noreport', '--charset=utf-8', 'proj'], dir).replace(/\u00a0/g, ' ').split('\n').filter((l) => l).join('\r\n') + '\r\n';
    assert(written === want, `tree file:\n${written}\nexpected\n${want}`);
    await page.waitForFunction(() => document.querySelector('.panel.right .row.cur')?.dataset.name === 'proj.tree.txt');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('tools against the real back end: a commit from a subfolder tab takes exactly the ticked files', async () => {
    const repo = join(tools, 'repo');
    rmSync(repo, { recursive: true, force: true });
    const git = (...args) =>
      execFileSync('git', ['-C', repo, '-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], {
        env: { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: '1' },
        stdio: ['ignore', 'pipe', 'pipe'],
      }).toString();
    mkdirSync(join(repo, 'src'), { recursive: true });
    for (const f of ['top.txt', 'staged.txt', 'src/a.c', 'src/b.c']) writeFileSync(join(repo, f), `first ${f}\n`);
    git('init', '-q', '-b', 'main');
    git('add', '-A');
    git('commit', '-q', '-m', 'first');
    git('config', 'user.name', 'Test');
    git('config', 'user.email', 'test@example.invalid');
    for (const f of ['top.txt', 'staged.txt', 'src/a.c', 'src/b.c']) writeFileSync(join(repo, f), 'changed\n');
    git('add', '--', 'staged.txt');
    writeFileSync(join(repo, 'src', 'new.c'), 'new\n');
    const { context, page, errors } = await open('tools/repo/src');
    await seen(page);
    await page.keyboard.press('Control+Shift+F5');
    const text = await dialogText(page, 'Commit 5 files');
    assert(text.includes('Branch main: tick the files to commit.'), `dialog: ${text}`);
    const state = await page.evaluate(() =>
      [...document.querySelectorAll('.dialog .git-row')].map((r) => [r.querySelector('.git-name').textContent, r.querySelector('input').checked, r.querySelector('input').disabled]),
    );
    const staged = state.find((s) => s[0] === 'staged.txt');
    assert(staged && staged[1] && staged[2], `the staged row is ticked and locked: ${JSON.stringify(state)}`);
    // Untick top.txt and src/b.c; keep src/a.c and src/new.c.
    for (const n of ['top.txt', 'src/b.c']) await page.locator(`.dialog .git-row:has(.git-name:text-is("${n}")) input`).uncheck();
    await page.fill('.dialog textarea', 'From the page');
    await page.screenshot({ path: join(SHOTS, 'tools-git-commit.png') });
    await page.click('.dialog .dlg-btns .btn.primary');
    await toastWith(page, 'Committed 3 files to main.');
    const last = git('log', '-1', '--name-only', '--format=%s').trim().split('\n').filter((l) => l);
    assert(JSON.stringify(last) === JSON.stringify(['From the page', 'src/a.c', 'src/new.c', 'staged.txt']), `git log: ${JSON.stringify(last)}`);
    assert(git('status', '--porcelain').includes(' M top.txt'), 'the unticked file stays changed');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('tools against the real back end: batch images, a JPEG with EXIF to WebP at 1600 px with the date taken', async () => {
    const dir = join(tools, 'pics');
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    const src = join(dir, 'photo.jpg');
    sh('convert', ['-size', '2400x1800', 'gradient:orange-navy', '-quality', '90', src]);
    sh('exiftool', ['-q', '-overwrite_original', '-DateTimeOriginal=2021:07:08 09:10:11', src]);
    writeFileSync(join(dir, 'photo-web.webp'), 'an unrelated file');
    const { context, page, errors } = await open('tools/pics');
    await pick(page, 'photo.jpg');
    await command(page, 'Batch images...');
    await dialogText(page, 'Batch images');
    await page.fill('.dialog input[name="maxSide"]', '1600');
    await page.selectOption('.dialog select[name="format"]', 'webp');
    await page.screenshot({ path: join(SHOTS, 'tools-images.png') });
    await page.keyboard.press('Enter');
    // An unrelated file of the new name: one question; "Keep both" gives a free name.
    const ask = await dialogText(page, 'Batch images');
    assert(ask.includes('photo-web.webp'), `the question: ${ask}`);
    await page.locator('.dialog .dlg-btns .btn', { hasText: 'Keep both' }).click();
    await toastWith(page, '1 picture written.');
    const out = join(dir, 'photo-web (1).webp');
    assert(readFileSync(join(dir, 'photo-web.webp'), 'utf8') === 'an unrelated file', 'the unrelated file stays');
    const id = sh('identify', ['-format', '%m %w %h', out]).trim();
    assert(id === 'WEBP 1600 1200', `identify: ${id}`);
    const mtime = Number(sh('stat', ['-c', '%Y', out]).trim());
    assert(mtime === new Date(2021, 6, 8, 9, 10, 11).getTime() / 1000, `the date taken: ${mtime}`);
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });
}
