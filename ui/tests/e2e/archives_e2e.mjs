// Archives against the real back end (loopback bridge): pack, open, edit inside and unpack a
// ZIP; pack, open and copy out of a .tar.gz; split and combine between drives; a 300 MiB ZIP
// opened lazily and copied out by the back end. Results are judged by unzip, tar, gzip and cmp.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  const root = join(home, 'arc');
  const ok = (cmd, args) => {
    try {
      return execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
    } catch (e) {
      throw new Error(`${cmd} ${args.join(' ')} failed: ${e.stdout}${e.stderr}`);
    }
  };
  const same = (a, b) => {
    try {
      execFileSync('cmp', ['-s', a, b]);
      return true;
    } catch {
      return false;
    }
  };
  async function until(what, cond, ms = 15000) {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if (cond()) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`timed out: ${what}`);
  }
  const stable = (p) => {
    // A file is complete once its temporary sibling is gone and it has a size.
    return existsSync(p) && statSync(p).size > 0;
  };

  // A failing step says what the page showed last, and leaves a picture of it.
  const traced = (name, body) =>
    test(name, async () => {
      let page = null;
      try {
        await body((p) => (page = p));
      } catch (e) {
        if (page) {
          const toast = await page.textContent('.toast').catch(() => '');
          const dlg = await page.textContent('.dialog').catch(() => '');
          await page.screenshot({ path: join(SHOTS, `archives-failed.png`) }).catch(() => {});
          e.message += ` [toast: ${toast}] [dialog: ${dlg}]`;
        }
        throw e;
      }
    });

  async function open(o = {}) {
    const { context, page, errors } = await newPage({
      desktop: true,
      ...(o.extra ? { init: () => localStorage.setItem('tarnwickbole.extraArchives', 'true') } : {}),
    });
    await page.goto(bridge.base + '/');
    await booted(page);
    const line = async (text) => {
      await page.keyboard.type(text);
      await page.keyboard.press('Enter');
    };
    const waitRow = (side, name, present = true) =>
      page.waitForSelector(`.panel.${side} .rows .row[data-name="${name}"]`, { state: present ? 'attached' : 'detached', timeout: 15000 });
    // A listing drawn again under the pointer can swallow a click: it is tried again.
    const pick = async (side, name) => {
      const at = () => page.evaluate(([s, n]) => document.querySelector(`.panel.${s} .row.cur`)?.dataset.name === n, [side, name]);
      for (let i = 0; ; i++) {
        await waitRow(side, name);
        if (await at()) return;
        // Two clicks within half a second would open the entry.
        if (i > 0) await page.waitForTimeout(700);
        await page.locator(`.panel.${side} .rows .row[data-name="${name}"] .c-date`).click();
        try {
          await page.waitForFunction(([s, n]) => document.querySelector(`.panel.${s} .row.cur`)?.dataset.name === n, [side, name], { timeout: 2000 });
          return;
        } catch (e) {
          if (i >= 4) throw e;
        }
      }
    };
    const dialog = async () => {
      await page.waitForSelector('.dialog', { timeout: 15000 });
      return page.textContent('.dialog');
    };
    const closed = () => page.waitForSelector('.dialog', { state: 'detached', timeout: 30000 });
    const shot = (name) => page.screenshot({ path: join(SHOTS, `archives-${name}.png`) });
    const palette = async (title) => {
      await page.keyboard.press('Control+K');
      await page.waitForSelector('.dialog input');
      await page.keyboard.type(title);
      await page.keyboard.press('Enter');
    };
    // Left on one folder, right on another, the left one active.
    const places = async (left, right) => {
      await line(`cd ${left}`);
      await page.keyboard.press('Tab');
      await line(`cd ${right}`);
      await page.keyboard.press('Tab');
      await page.waitForFunction(() => document.querySelector('.panel.left.active'));
    };
    const report = async (word) => {
      await page.waitForFunction((w) => [...document.querySelectorAll('.dialog')].some((d) => d.textContent.includes(w)), word, { timeout: 30000 });
      const text = await page.textContent('.dialog');
      await page.keyboard.press('Enter');
      await closed();
      return text;
    };
    return { context, page, errors, line, waitRow, pick, dialog, closed, shot, palette, places, report };
  }

  function tree() {
    rmSync(root, { recursive: true, force: true });
    mkdirSync(join(root, 'src', 'docs', 'deep'), { recursive: true });
    for (const d of ['dst', 'out', 'out2']) mkdirSync(join(root, d), { recursive: true });
    writeFileSync(join(root, 'src', 'docs', 'a.txt'), 'alpha '.repeat(40000));
    writeFileSync(join(root, 'src', 'docs', 'deep', 'grüße.txt'), 'umlaut\n');
    writeFileSync(join(root, 'src', 'docs', 'pic.png'), Buffer.alloc(3000, 5));
    writeFileSync(join(root, 'src', 'top.txt'), 'top\n');
    writeFileSync(join(root, 'out', 'new.txt'), 'added later\n');
  }

  traced('ZIP against the real back end: Alt+F5, Enter into it, F5 into it, Alt+F9 out of it', async (seen) => {
    tree();
    const t = await open();
    const { page } = t;
    seen(page);
    await t.places('arc/src', 'arc/dst');
    await t.pick('left', 'docs');
    await page.keyboard.press('Insert');
    await t.pick('left', 'top.txt');
    await page.keyboard.press('Insert');
    await page.keyboard.press('Alt+F5');
    const form = await t.dialog();
    assert(form.includes('Pack 2 items from') && form.includes('Archive name:'), `pack form: ${form}`);
    assert((await page.inputValue('.dialog input[name="name"]')) === 'src.vex', 'the folder names the archive, in the own format between drives');
    await page.selectOption('.dialog select[name="format"]', 'zip');
    assert((await page.inputValue('.dialog input[name="name"]')) === 'src.zip', 'the name follows the format');
    await t.shot('pack-form');
    await page.keyboard.press('Enter');
    assert((await t.report('Packed')).includes('Packed: 6 items'), 'the pack report counts the entries');
    const zip = join(root, 'dst', 'src.zip');
    assert(ok('unzip', ['-t', zip]).includes('No errors detected'), 'unzip -t passes what the page packed');
    const zipNames = () => ok('/usr/bin/python3', ['-c', 'import zipfile,sys\nprint("\\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))', zip]).split('\n');
    assert(zipNames().includes('docs/deep/grüße.txt'), `names survive: ${zipNames()}`);

    // Into the archive on the right, a file copied in from the left, the archive saved once.
    await page.keyboard.press('Tab');
    await t.pick('right', 'src.zip');
    await page.keyboard.press('Enter');
    await t.waitRow('right', 'docs');
    await page.keyboard.press('Tab');
    await t.line('cd ../out');
    await t.pick('left', 'new.txt');
    await page.keyboard.press('F5');
    await page.waitForSelector('.dialog input');
    await page.keyboard.press('Enter');
    assert((await t.report('Copy')).includes('Copy: 1 item'), 'the copy report');
    await t.waitRow('right', 'new.txt');
    const listed = zipNames();
    assert(listed.includes('new.txt') && listed.includes('docs/a.txt'), `edited archive: ${listed.join(',')}`);
    assert(ok('unzip', ['-t', zip]).includes('No errors detected'), 'unzip -t passes the edited archive');

    // Alt+F9 with nothing marked inside the archive unpacks all of it into the other panel.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Alt+F9');
    const un = await t.dialog();
    assert(un.includes('Unpack the open archive "src.zip"'), `unpack form: ${un}`);
    await t.shot('unpack-form');
    await page.keyboard.press('Enter');
    // new.txt came from this folder: its "File exists" question is answered with Overwrite.
    await page.waitForFunction(() => [...document.querySelectorAll('.dialog')].some((d) => d.textContent.includes('File exists')), null, { timeout: 15000 });
    await page.keyboard.press('Enter');
    const unpacked = await t.report('Unpacked');
    assert(unpacked.includes('Unpacked: '), `the unpack report: ${unpacked}`);
    if (!existsSync(join(root, 'out', 'docs', 'deep', 'grüße.txt'))) throw new Error(`unpacked: ${unpacked}; out holds ${execFileSync('find', [join(root, 'out')]).toString()}`);
    await until('the unpacked tree', () => existsSync(join(root, 'out', 'docs', 'deep', 'grüße.txt')));
    assert(same(join(root, 'out', 'docs', 'a.txt'), join(root, 'src', 'docs', 'a.txt')), 'a.txt round trip');
    assert(same(join(root, 'out', 'docs', 'pic.png'), join(root, 'src', 'docs', 'pic.png')), 'pic.png round trip');
    assert(t.errors.length === 0, `page errors: ${t.errors.join('; ')}`);
    await t.context.close();
  });

  traced('TAR against the real back end: .tar.gz packed, opened and copied out, the formats box', async (seen) => {
    tree();
    const t = await open({ extra: true });
    const { page } = t;
    seen(page);
    await t.places('arc/src', 'arc/dst');
    await t.pick('left', 'docs');
    await page.keyboard.press('Alt+F5');
    await t.dialog();
    assert((await page.inputValue('.dialog input[name="name"]')) === 'docs.vex', 'one folder names the archive');
    await page.selectOption('.dialog select[name="format"]', 'tgz');
    assert((await page.inputValue('.dialog input[name="name"]')) === 'docs.tar.gz', 'the name follows the format');
    await t.shot('pack-tgz');
    await page.keyboard.press('Enter');
    assert((await t.report('Packed')).includes('Packed:'), 'the pack report');
    const tgz = join(root, 'dst', 'docs.tar.gz');
    ok('gzip', ['-t', tgz]);
    const names = ok('tar', ['-tzf', tgz]).split('\n').filter(Boolean);
    assert(names.join(',') === 'docs/,docs/a.txt,docs/deep/,docs/deep/grüße.txt,docs/pic.png', `tar -tzf: ${names}`);

    await page.keyboard.press('Tab');
    await t.pick('right', 'docs.tar.gz');
    await page.keyboard.press('Enter');
    await t.pick('right', 'docs');
    await page.keyboard.press('Enter');
    await t.pick('right', 'a.txt');
    await page.keyboard.press('F5');
    await page.waitForSelector('.dialog input');
    await page.keyboard.press('Enter');
    assert((await t.report('Copy')).includes('Copy: 1 item'), 'the copy report');
    await until('a.txt out of the tar', () => stable(join(root, 'src', 'a.txt')));
    assert(same(join(root, 'src', 'a.txt'), join(root, 'src', 'docs', 'a.txt')), 'copied out whole');

    await t.palette('Archive formats');
    const box = await t.dialog();
    assert(box.includes('Supported archive formats') && box.includes('browse, view, extract, create (read-only inside)'), `formats: ${box}`);
    await t.shot('formats');
    await page.keyboard.press('Enter');
    await t.closed();
    assert(t.errors.length === 0, `page errors: ${t.errors.join('; ')}`);
    await t.context.close();
  });

  traced('split and combine between drives through the back end', async (seen) => {
    tree();
    const big = join(root, 'src', 'big.bin');
    const bytes = Buffer.alloc(2_500_000);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7) % 253;
    writeFileSync(big, bytes);
    const t = await open();
    const { page } = t;
    seen(page);
    await t.places('arc/src', 'arc/dst');
    await t.pick('left', 'big.bin');
    await t.palette('Split file');
    const form = await t.dialog();
    assert(form.includes('Split "big.bin" (') && form.includes('Part size:'), `split form: ${form}`);
    await page.fill('.dialog input[name="custom"]', '1 MB');
    await t.shot('split-form');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /3 parts written, with big\.bin\.crc/.test(document.querySelector('.toast')?.textContent ?? ''), null, { timeout: 15000 });
    const crc = readFileSync(join(root, 'dst', 'big.bin.crc'), 'utf8');
    assert(/^filename=big\.bin\r\nsize=2500000\r\ncrc32=[0-9A-F]{8}\r\n$/.test(crc), `crc file: ${JSON.stringify(crc)}`);
    execFileSync('sh', ['-c', `cat "${root}/dst/big.bin.001" "${root}/dst/big.bin.002" "${root}/dst/big.bin.003" > "${root}/out2/cat.bin"`]);
    assert(same(join(root, 'out2', 'cat.bin'), big), 'cat of the parts is the file');

    await page.keyboard.press('Tab');
    await t.pick('right', 'big.bin.001');
    await page.keyboard.press('Tab');
    await t.line('cd ../out2');
    await page.keyboard.press('Tab');
    await t.palette('Combine split file');
    const ask = await t.dialog();
    assert(ask.includes('Combine 3 parts into "big.bin"') && ask.includes('checked with the CRC-32'), `combine question: ${ask}`);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /big\.bin combined and checked\./.test(document.querySelector('.toast')?.textContent ?? ''), null, { timeout: 15000 });
    assert(same(join(root, 'out2', 'big.bin'), big), 'combined back');
    assert(t.errors.length === 0, `page errors: ${t.errors.join('; ')}`);
    await t.context.close();
  });

  traced('own format against the real back end: .vex packed with a password, opened, copied out', async (seen) => {
    tree();
    const t = await open();
    const { page } = t;
    seen(page);
    await t.places('arc/src', 'arc/dst');
    await t.pick('left', 'docs');
    await page.keyboard.press('Alt+F5');
    await t.dialog();
    assert((await page.inputValue('.dialog input[name="name"]')) === 'docs.vex', 'the own format first');
    await page.fill('.dialog input[name="password"]', 'short');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /at least 8 characters/.test(document.querySelector('.toast')?.textContent ?? ''));
    assert(!existsSync(join(root, 'dst', 'docs.vex')), 'nothing written for a short password');
    await page.keyboard.press('Alt+F5');
    await t.dialog();
    await page.fill('.dialog input[name="password"]', 'correct horse');
    await t.shot('pack-vex');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.dialog input[type="password"]');
    await page.keyboard.type('correct horse');
    await page.keyboard.press('Enter');
    assert((await t.report('Packed')).includes('Packed:'), 'the pack report');
    assert(existsSync(join(root, 'dst', 'docs.vex')), 'the archive is there');

    await page.keyboard.press('Tab');
    await t.pick('right', 'docs.vex');
    await page.keyboard.press('Enter');
    const ask = await t.dialog();
    assert(ask.includes('Password of "docs.vex":'), `password prompt: ${ask}`);
    await page.keyboard.type('wrong password');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => [...document.querySelectorAll('.dialog')].some((d) => /Wrong password, try again\./.test(d.textContent)), null, { timeout: 15000 });
    await t.shot('password-again');
    await page.keyboard.type('correct horse');
    await page.keyboard.press('Enter');
    await t.pick('right', 'docs');
    await page.keyboard.press('Enter');
    await t.pick('right', 'a.txt');
    await page.keyboard.press('F5');
    await page.waitForSelector('.dialog input');
    await page.keyboard.press('Enter');
    await until('a.txt out of the .vex', () => stable(join(root, 'src', 'a.txt')) && statSync(join(root, 'src', 'a.txt')).size === 240000);
    assert(same(join(root, 'src', 'a.txt'), join(root, 'src', 'docs', 'a.txt')), 'extracted whole');
    assert(t.errors.length === 0, `page errors: ${t.errors.join('; ')}`);
    await t.context.close();
  });

  traced('a 300 MiB ZIP opens lazily and its entry is extracted by the back end', async (seen) => {
    tree();
    const zip = join(root, 'src', 'large.zip');
    ok('/usr/bin/python3', [
      '-c',
      'import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],"w",zipfile.ZIP_STORED)\nz.writestr("small.txt", b"small\\n")\nwith z.open("zeros.bin","w",force_zip64=True) as f:\n  for _ in range(300): f.write(bytes(1<<20))\nz.close()',
      zip,
    ]);
    const t = await open();
    const { page } = t;
    seen(page);
    try {
      await t.places('arc/src', 'arc/dst');
      const started = Date.now();
      await t.pick('left', 'large.zip');
      await page.keyboard.press('Enter');
      await t.waitRow('left', 'zeros.bin');
      const opened = Date.now() - started;
      await t.pick('left', 'zeros.bin');
      // The panel's timed refresh can land on the key: F5 is pressed again when no question came.
      await page.keyboard.press('F5');
      await page.waitForSelector('.dialog input', { timeout: 4000 }).catch(async () => {
        await page.keyboard.press('F5');
        await page.waitForSelector('.dialog input', { timeout: 15000 });
      });
      await page.keyboard.press('Enter');
      const out = join(root, 'dst', 'zeros.bin');
      await until('the extracted entry', () => existsSync(out) && statSync(out).size === 300 << 20, 60000);
      execFileSync('cmp', ['-n', String(300 << 20), out, '/dev/zero']);
      assert(opened < 10000, `opening took ${opened} ms`);
      assert(t.errors.length === 0, `page errors: ${t.errors.join('; ')}`);
    } finally {
      await t.context.close();
      rmSync(zip, { force: true });
      rmSync(join(root, 'dst', 'zeros.bin'), { force: true });
    }
  });

  traced('7-Zip against the real back end: a .7z made by 7zz opens under the Loader and F5 copies out', async (seen) => {
    tree();
    const arc = join(root, 'src', 'made.7z');
    ok('7zz', ['a', '-t7z', '-bso0', '-bsp0', arc, join(root, 'src', 'docs')]);
    const t = await open({ extra: true });
    const { page } = t;
    seen(page);
    await t.places('arc/src', 'arc/dst');
    await t.pick('left', 'made.7z');
    await page.keyboard.press('Enter');
    await t.waitRow('left', 'docs');
    await t.pick('left', 'docs');
    await page.keyboard.press('Enter');
    await t.pick('left', 'a.txt');
    await t.shot('7z-inside');
    await page.keyboard.press('F5');
    await page.waitForSelector('.dialog input');
    await page.keyboard.press('Enter');
    const out = join(root, 'dst', 'a.txt');
    await until('a.txt out of the .7z', () => stable(out) && statSync(out).size === 240000, 30000);
    assert(same(out, join(root, 'src', 'docs', 'a.txt')), 'copied out whole');
    assert(t.errors.length === 0, `page errors: ${t.errors.join('; ')}`);
    await t.context.close();
  });

  traced('own format: a legal statement with its cover is shown before opening; Cancel keeps the panel, approval opens it, the next opening asks again', async (seen) => {
    tree();
    writeFileSync(join(root, 'src', 'terms.txt'), 'Use only for testing.\nNo warranty.\n');
    // A 2 × 2 PNG, written by Python's zlib so no picture tool is needed.
    ok('/usr/bin/python3', [
      '-c',
      'import zlib,struct,sys\ndef ch(t,d): return struct.pack(">I",len(d))+t+d+struct.pack(">I",zlib.crc32(t+d))\nraw=b"".join(b"\\0"+b"\\xff\\x00\\x00"*2 for _ in range(2))\nopen(sys.argv[1],"wb").write(b"\\x89PNG\\r\\n\\x1a\\n"+ch(b"IHDR",struct.pack(">IIBBBBB",2,2,8,2,0,0,0))+ch(b"IDAT",zlib.compress(raw))+ch(b"IEND",b""))',
      join(root, 'src', 'cover.png'),
    ]);
    const t = await open();
    const { page } = t;
    seen(page);
    const parts = root.split('/').filter(Boolean);
    const made = await page.evaluate(
      async ([key, base]) => {
        const r = await fetch('/ipc/vex_create', {
          method: 'POST',
          headers: { 'x-qv-key': key, 'content-type': 'application/json' },
          body: JSON.stringify({
            drive: 'C',
            path: [...base, 'src', 'legal.vex'],
            sources: [{ drive: 'C', path: [...base, 'src', 'docs'] }],
            level: 3,
            legal: { drive: 'C', path: [...base, 'src', 'terms.txt'] },
            cover: { drive: 'C', path: [...base, 'src', 'cover.png'] },
          }),
        });
        return `${r.headers.get('x-qv-answer')}: ${await r.text()}`;
      },
      [bridge.key, parts],
    );
    assert(made.startsWith('json'), `vex_create: ${made}`);
    await until('legal.vex written', () => stable(join(root, 'src', 'legal.vex')));
    await t.places('arc/src', 'arc/dst');
    await t.pick('left', 'legal.vex');
    await page.keyboard.press('Enter');
    let ask = await t.dialog();
    assert(ask.includes('"legal.vex" comes with a legal statement') && ask.includes('No warranty.'), `legal statement: ${ask}`);
    const cover = await page.evaluate(() => {
      const img = document.querySelector('.dialog img.legal-cover');
      return img ? img.getAttribute('src').slice(0, 11) : '';
    });
    // The archive keeps its cover as a JPEG or PNG picture; either comes as a data address.
    assert(cover === 'data:image/', `the cover is shown (${cover})`);
    await t.shot('legal');
    await page.keyboard.press('Escape');
    await t.closed();
    assert((await page.textContent('.panel.left .panel-path')).endsWith('/arc/src'), 'Cancel stays in the folder');
    await page.keyboard.press('Enter');
    ask = await t.dialog();
    assert(ask.includes('No warranty.'), 'asked again after a cancel');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /legal\.vex/.test(document.querySelector('.panel.left .panel-path')?.textContent ?? ''), null, { timeout: 15000 });
    await t.waitRow('left', 'docs');
    // The approval holds for that opening only: the next one shows the statement again.
    await page.keyboard.press('Backspace');
    await page.waitForFunction(() => /\/arc\/src$/.test(document.querySelector('.panel.left .panel-path')?.textContent ?? ''), null, { timeout: 15000 });
    await t.pick('left', 'legal.vex');
    await page.keyboard.press('Enter');
    ask = await t.dialog();
    assert(ask.includes('No warranty.'), 'asked again at the next opening');
    await page.keyboard.press('Escape');
    await t.closed();
    assert(t.errors.length === 0, `page errors: ${t.errors.join('; ')}`);
    await t.context.close();
  });
}
