// Viewing against the real back end (loopback bridge, whose file route answers like the shell's
// file scheme): the viewer over every kind, the editor's saves checked with cmp, Shift+F4, the
// quick view following the cursor, and gallery posters written to .thumb and used again.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

// The fixture makers; under CI a missing one fails with the package that brings it.
const MAKERS = [
  ['/usr/bin/convert', 'imagemagick'],
  ['/usr/bin/ffmpeg', 'ffmpeg'],
  ['/usr/bin/sox', 'sox'],
  ['/usr/bin/gs', 'ghostscript'],
];

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  const vw = join(home, 'vw');
  const gal = join(home, 'gal');
  const run = (prog, args) => execFileSync(prog, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const same = (a, bytes) => {
    const want = join(home, '.cmp-want');
    writeFileSync(want, bytes);
    try {
      execFileSync('cmp', ['-s', a, want]);
      return true;
    } catch {
      return false;
    }
  };
  function missing() {
    const gone = MAKERS.filter(([p]) => !existsSync(p));
    if (gone.length && process.env.CI === 'true') throw new Error(`fixture tools missing: apt-get install ${gone.map((g) => g[1]).join(' ')}`);
    return gone.length > 0;
  }
  const webm = (out, seconds, size = '64x48') =>
    run('/usr/bin/ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=duration=${seconds}:size=${size}:rate=10`, '-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8', out]);

  function makeViewFolder() {
    rmSync(vw, { recursive: true, force: true });
    mkdirSync(vw, { recursive: true });
    writeFileSync(join(vw, 'a.txt'), 'hello\nworld\n');
    writeFileSync(join(vw, 'b.bin'), Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0, 1, 2, 3, 0, 0, 0x41, 0x42]));
    run('/usr/bin/convert', ['-size', '64x48', 'xc:red', join(vw, 'c.png')]);
    webm(join(vw, 'd.webm'), 1);
    run('/usr/bin/gs', ['-q', '-dNOPAUSE', '-dBATCH', '-sDEVICE=pdfwrite', `-sOutputFile=${join(vw, 'e.pdf')}`, '-c', 'showpage']);
    run('/usr/bin/sox', ['-n', '-r', '8000', '-b', '16', '-c', '1', join(vw, 'f.wav'), 'synth', '0.3', 'sine', '440']);
  }

  async function openAt(page, folder, first) {
    await page.goto(bridge.base + '/');
    await booted(page);
    await page.keyboard.type(`cd ${folder}`);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`.panel.left .rows .row[data-name="${first}"]`, { timeout: 8000 });
  }
  // A listing drawn again under the pointer (after a save, say) can swallow a click: it is tried again.
  const pick = async (page, name) => {
    const at = (n) => document.querySelector('.panel.left .row.cur')?.dataset.name === n;
    for (let i = 0; ; i++) {
      if (i > 0) {
        // The click that seemed lost may have landed late; two clicks within half a second would open the entry.
        await page.waitForTimeout(700);
        if (await page.evaluate(at, name)) return;
      }
      await page.locator(`.panel.left .rows .row[data-name="${name}"] .c-date`).click();
      try {
        await page.waitForFunction(at, name, { timeout: 3000 });
        return;
      } catch (e) {
        if (i >= 4) throw e;
      }
    }
  };
  const title = (page) => page.textContent('.overlay.viewer .v-title');

  test('viewing: the viewer over every kind, hex, n/p without wrap, keys held from the panels', async () => {
    if (missing()) return;
    makeViewFolder();
    const { context, page, errors } = await newPage({ desktop: true });
    await openAt(page, 'vw', 'a.txt');
    await pick(page, 'a.txt');
    await page.keyboard.press('Alt+F3');
    await page.waitForSelector('.overlay.viewer pre.v-text');
    assert((await title(page)) === 'a.txt   (1/6)', `title ${await title(page)}`);
    assert((await page.textContent('.overlay.viewer pre')) === 'hello\nworld\n', 'the text');
    assert((await page.textContent('.overlay.viewer .v-info')) === '12 bytes', 'the size');
    await page.screenshot({ path: join(SHOTS, 'viewer-text.png') });
    // F7 would ask for a folder name: the panels do not see keys while the viewer is open.
    await page.keyboard.press('F7');
    assert((await page.locator('.dialog').count()) === 0, 'F7 did not reach the panels');
    await page.keyboard.press('h');
    await page.waitForSelector('.overlay.viewer pre.hex');
    assert((await page.textContent('.overlay.viewer pre')).startsWith('00000000  68 65 6c 6c 6f 0a'), 'h shows hex');
    await page.keyboard.press('h');
    await page.waitForSelector('.overlay.viewer pre:not(.hex)');
    await page.keyboard.press('p');
    assert((await title(page)) === 'a.txt   (1/6)', 'p on the first file does nothing');
    await page.keyboard.press('n');
    await page.waitForSelector('.overlay.viewer pre.hex');
    assert((await title(page)) === 'b.bin   (2/6)', 'n steps on');
    assert((await page.textContent('.overlay.viewer pre')).startsWith('00000000  7f 45 4c 46 00 01'), 'a binary file is hex');
    await page.screenshot({ path: join(SHOTS, 'viewer-hex.png') });
    await page.keyboard.press('n');
    await page.waitForFunction(() => document.querySelector('.overlay.viewer img.v-img')?.naturalWidth === 64);
    const src = await page.getAttribute('.overlay.viewer img.v-img', 'src');
    assert(src.includes('/__file/') && src.endsWith(encodeURIComponent(bridge.key)), `the picture comes by file address (${src})`);
    await page.keyboard.press('h');
    assert((await page.locator('.overlay.viewer img.v-img').count()) === 1, 'h on a picture changes nothing');
    await page.screenshot({ path: join(SHOTS, 'viewer-picture.png') });
    await page.keyboard.press('n');
    await page.waitForFunction(() => (document.querySelector('.overlay.viewer video')?.readyState ?? 0) >= 1, null, { timeout: 8000 });
    const dur = await page.evaluate(() => document.querySelector('.overlay.viewer video').duration);
    assert(dur > 0.5 && dur < 1.5, `the video plays from its file address (${dur} s)`);
    await page.screenshot({ path: join(SHOTS, 'viewer-video.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.overlay.viewer', { state: 'detached' });
    // Open again on the PDF: a sandboxed frame without same-origin rights.
    await pick(page, 'e.pdf');
    await page.keyboard.press('Alt+F3');
    await page.waitForSelector('.overlay.viewer iframe.v-pdf');
    assert((await page.getAttribute('.overlay.viewer iframe', 'sandbox')) === 'allow-scripts', 'the frame is sandboxed');
    await page.keyboard.press('n');
    await page.waitForFunction(() => (document.querySelector('.overlay.viewer audio')?.readyState ?? 0) >= 1, null, { timeout: 8000 });
    assert((await title(page)) === 'f.wav   (6/6)', 'the sound file');
    await page.keyboard.press('n');
    assert((await title(page)) === 'f.wav   (6/6)', 'n on the last file does nothing');
    await page.screenshot({ path: join(SHOTS, 'viewer-sound.png') });
    await page.keyboard.press('q');
    await page.waitForSelector('.overlay.viewer', { state: 'detached' });
    await page.keyboard.press('F7');
    await page.waitForSelector('.dialog');
    await page.keyboard.press('Escape');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('viewing: the editor keeps the mark, the endings and Windows-1252 (cmp), Shift+F4 writes nothing unsaved', async () => {
    rmSync(vw, { recursive: true, force: true });
    mkdirSync(vw, { recursive: true });
    const bom = Buffer.from([0xef, 0xbb, 0xbf]);
    writeFileSync(join(vw, 'crlf.txt'), Buffer.concat([bom, Buffer.from('one\r\ntwo\r\n')]));
    writeFileSync(join(vw, 'latin.txt'), Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0d, 0x0a]));
    const { context, page, errors } = await newPage({ desktop: true });
    await openAt(page, 'vw', 'crlf.txt');
    await pick(page, 'crlf.txt');
    await page.keyboard.press('F3');
    await page.waitForSelector('.overlay.editor textarea.ed-ta');
    assert((await page.inputValue('.ed-ta')) === 'one\ntwo\n', 'the text area holds the text');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('three');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert((await page.textContent('.overlay.editor .v-title')) === '* crlf.txt', 'modified');
    assert((await page.textContent('.overlay.editor .v-pos')) === 'Ln 4, Col 1', 'the caret position');
    await page.screenshot({ path: join(SHOTS, 'editor.png') });
    await page.keyboard.press('Control+S');
    await page.waitForFunction(() => document.querySelector('.overlay.editor .v-info')?.textContent === 'saved');
    assert(same(join(vw, 'crlf.txt'), Buffer.concat([bom, Buffer.from('one\r\ntwo\r\nthree\t\r\n')])), 'saved with the mark and CR LF');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.overlay.editor', { state: 'detached' });

    await pick(page, 'latin.txt');
    await page.keyboard.press('F3');
    await page.waitForSelector('.dialog');
    assert((await page.textContent('.dialog')).includes('not UTF-8 text'), 'bytes that are not UTF-8 are asked about');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.overlay.editor textarea');
    assert((await page.inputValue('.ed-ta')) === 'café\n', 'read as Windows-1252');
    await page.keyboard.type('X');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.dialog');
    assert((await page.textContent('.dialog')).includes('Save changes to "latin.txt"?'), 'the unsaved-changes question');
    await page.keyboard.press('s');
    await page.waitForSelector('.overlay.editor', { state: 'detached' });
    assert(same(join(vw, 'latin.txt'), Buffer.from([0x58, 0x63, 0x61, 0x66, 0xe9, 0x0d, 0x0a])), 'saved back in Windows-1252 with CR LF');

    // Shift+F4: nothing is written before the first save.
    await page.keyboard.press('Shift+F4');
    await page.waitForSelector('.dialog input');
    await page.keyboard.type('fresh.txt');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.overlay.editor textarea');
    assert((await page.textContent('.overlay.editor .v-info')) === 'new file', 'a new file');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.overlay.editor', { state: 'detached' });
    assert(!existsSync(join(vw, 'fresh.txt')), 'closed unsaved: not created');
    await page.keyboard.press('Shift+F4');
    await page.waitForSelector('.dialog input');
    await page.keyboard.type('fresh.txt');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.overlay.editor textarea');
    await page.keyboard.type('hi');
    await page.keyboard.press('Control+S');
    await page.waitForFunction(() => document.querySelector('.overlay.editor .v-info')?.textContent === 'saved');
    await page.keyboard.press('F10');
    await page.waitForSelector('.overlay.editor', { state: 'detached' });
    assert(readFileSync(join(vw, 'fresh.txt'), 'utf8') === 'hi', 'saved once');
    await page.waitForFunction(() => document.querySelector('.panel.left .row.cur')?.dataset.name === 'fresh.txt');
    // The undo entry takes the new file back.
    await page.keyboard.press('Control+Z');
    for (let i = 0; i < 100 && existsSync(join(vw, 'fresh.txt')); i++) await new Promise((r) => setTimeout(r, 50));
    assert(!existsSync(join(vw, 'fresh.txt')), 'Ctrl+Z takes the new file back');
    // The undo is a modal job that holds the keys until it ends, a moment after the file went.
    await page.waitForFunction(() => [...document.querySelectorAll('.toast')].some((t) => t.textContent.includes('Undone')));
    // The command line's edit opens the editor on a new name too.
    await page.keyboard.type('edit "by line.txt"');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.overlay.editor textarea');
    await page.keyboard.type('typed');
    await page.keyboard.press('Control+S');
    await page.waitForFunction(() => document.querySelector('.overlay.editor .v-info')?.textContent === 'saved');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.querySelector('.panel.left .row.cur')?.dataset.name === 'by line.txt');
    assert(readFileSync(join(vw, 'by line.txt'), 'utf8') === 'typed', 'edit <file> from the line');
    await page.keyboard.type('type by*');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.overlay.viewer');
    assert((await page.textContent('.overlay.viewer .v-title')).startsWith('by line.txt'), 'type opens the viewer on the first match');
    await page.keyboard.press('Escape');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('viewing: the quick view follows the cursor and moves with the active panel', async () => {
    if (missing()) return;
    makeViewFolder();
    writeFileSync(join(vw, 'big.txt'), 'x'.repeat(300 * 1024));
    const { context, page, errors } = await newPage({ desktop: true });
    await openAt(page, 'vw', 'a.txt');
    await pick(page, 'a.txt');
    await page.keyboard.press('Control+Q');
    await page.waitForSelector('.panel.right.qv-on .qv .qv-text');
    assert((await page.textContent('.qv .qv-title')) === 'a.txt', 'the entry under the cursor');
    assert((await page.textContent('.qv .qv-text')) === 'hello\nworld\n', 'its text');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction(() => document.querySelector('.qv .qv-title')?.textContent === 'big.txt');
    assert((await page.textContent('.qv .qv-more')).startsWith('First 256 KB shown'), 'the head note');
    assert((await page.textContent('.qv .qv-text')).length === 262144, 'the first 256 KiB');
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction(() => document.querySelector('.qv .qv-img')?.naturalWidth === 64);
    await page.screenshot({ path: join(SHOTS, 'quickview-picture.png') });
    await page.keyboard.press('Home');
    await page.waitForFunction(() => document.querySelector('.qv .qv-body')?.textContent === 'Move the cursor onto a file to see it here.');
    await page.keyboard.press('Tab');
    await page.waitForSelector('.panel.left.qv-on .qv');
    assert((await page.locator('.panel.right.qv-on').count()) === 0, 'the quick view moved to the other side');
    // The right panel lists the home folder: its entry under the cursor shows at once.
    await page.keyboard.press('End');
    const last = await page.evaluate(() => document.querySelector('.panel.right .row.cur')?.dataset.name);
    await page.waitForFunction((n) => document.querySelector('.qv .qv-title')?.textContent === `[${n}]`, last);
    await page.waitForFunction(() => document.querySelector('.qv .qv-row'));
    assert((await page.textContent('.qv .qv-row')).startsWith('Size'), 'folder totals');
    await page.screenshot({ path: join(SHOTS, 'quickview-folder.png') });
    await page.keyboard.press('Control+Q');
    await page.waitForSelector('.qv', { state: 'detached' });
    assert((await page.locator('.qv-on').count()) === 0, 'off again');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('viewing: a picture paged past before its poster was made still gets its poster', async () => {
    if (missing()) return;
    const many = join(home, 'galmany');
    rmSync(many, { recursive: true, force: true });
    mkdirSync(many, { recursive: true });
    // Large enough that scaling outlasts the key that pages on.
    run('/usr/bin/convert', ['-size', '3000x2000', 'gradient:red-blue', '-quality', '90', join(many, 'p00.jpg')]);
    const first = readFileSync(join(many, 'p00.jpg'));
    for (let i = 1; i < 80; i++) writeFileSync(join(many, `p${String(i).padStart(2, '0')}.jpg`), first);
    const posters = () => (existsSync(join(many, '.thumb')) ? readdirSync(join(many, '.thumb')).filter((n) => !n.includes('.tb-part-')) : []);
    const { context, page, errors } = await newPage({ desktop: true });
    await openAt(page, 'galmany', 'p00.jpg');
    await page.keyboard.press('Control+Shift+F1');
    // The first picture is drawn; its poster is still being made when the page moves on.
    await page.waitForSelector('.panel.left .th-cell[data-name="p00.jpg"] img.th-img');
    await page.keyboard.press('End');
    await page.waitForSelector('.panel.left .th-cell[data-name="p00.jpg"]', { state: 'detached' });
    await new Promise((r) => setTimeout(r, 1500));
    await page.keyboard.press('Home');
    await page.waitForSelector('.panel.left .th-cell[data-name="p00.jpg"] img.th-img');
    const want = await page.evaluate(() => [...document.querySelectorAll('.panel.left .th-cell[data-name]')].map((c) => c.dataset.name).filter((n) => n.endsWith('.jpg')));
    const lacking = () => want.filter((n) => !posters().some((p) => p.startsWith(`${n}.`)));
    for (let i = 0; i < 150 && lacking().length; i++) await new Promise((r) => setTimeout(r, 100));
    assert(want.length > 4, `pictures in view: ${want}`);
    assert(lacking().length === 0, `every picture drawn again has its poster in .thumb; without one: ${lacking().join(', ')}`);
    assert(!errors.length, errors.join('\n'));
    await context.close();
  });

  test('viewing: gallery posters go to .thumb, are used after a reload, refreshed, shown and hidden', async () => {
    if (missing()) return;
    rmSync(gal, { recursive: true, force: true });
    mkdirSync(gal, { recursive: true });
    run('/usr/bin/convert', ['-size', '400x300', 'gradient:blue-yellow', join(gal, 'p1.jpg')]);
    run('/usr/bin/convert', ['-size', '100x150', 'xc:green', join(gal, 'p2.png')]);
    webm(join(gal, 'clip.webm'), 2, '160x120');
    writeFileSync(join(gal, 'notes.txt'), 'n');
    const thumbs = () => (existsSync(join(gal, '.thumb')) ? readdirSync(join(gal, '.thumb')).filter((n) => !n.includes('.tb-part-')).sort() : []);
    const { context, page, errors } = await newPage({ desktop: true });
    await openAt(page, 'gal', 'p1.jpg');
    await page.keyboard.press('Control+Shift+F1');
    await page.waitForSelector('.panel.left .th-cell[data-name="p1.jpg"] img.th-img');
    await page.waitForSelector('.panel.left .th-cell[data-name="clip.webm"] img.th-frame', { timeout: 15000 });
    for (let i = 0; i < 100 && thumbs().length < 3; i++) await new Promise((r) => setTimeout(r, 100));
    const made = thumbs();
    assert(made.length === 3 && made.every((n) => /\.\d+\.\d+\.192\.1\.jpg$/.test(n)), `posters ${made}`);
    for (const n of made) {
      const b = readFileSync(join(gal, '.thumb', n));
      assert(b[0] === 0xff && b[1] === 0xd8, `${n} is a JPEG`);
      const [w, h] = execFileSync('/usr/bin/identify', ['-format', '%w %h', join(gal, '.thumb', n)]).toString().split(' ').map(Number);
      if (n.startsWith('p1.jpg')) assert(w === 192 && h === 144, `the picture poster is scaled (${w}×${h})`);
      if (n.startsWith('p2.png')) assert(w === 100 && h === 150, `a small picture is not enlarged (${w}×${h})`);
      if (n.startsWith('clip.webm')) {
        assert(w === 192 && h === 192, `the video poster is square (${w}×${h})`);
        // The test pattern's colour bars, not an undrawn black frame.
        const mean = Number(execFileSync('/usr/bin/identify', ['-format', '%[fx:mean]', join(gal, '.thumb', n)]).toString());
        assert(mean > 0.2, `the poster shows the frame (mean ${mean})`);
      }
    }
    assert((await page.locator('.panel.left .th-cell[data-name=".thumb"]').count()) === 0, '.thumb is not listed');
    assert((await page.locator('.panel.left .th-cell[data-name="clip.webm"] .th-play').count()) === 1, 'a play button');
    await page.screenshot({ path: join(SHOTS, 'gallery-posters.png') });
    // After a reload the video's poster comes from .thumb.
    await page.reload();
    await booted(page);
    await page.waitForSelector('.panel.left .th-cell[data-name="clip.webm"] img.th-frame');
    const src = await page.getAttribute('.panel.left .th-cell[data-name="clip.webm"] img.th-frame', 'src');
    assert(src.includes('/.thumb/'), `the poster is read from .thumb (${src})`);
    // Show the cache, then refresh: .thumb goes and comes back.
    await page.keyboard.press('Control+K');
    await page.waitForSelector('.dialog input');
    await page.keyboard.type('Show the .thumb');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.toast.show')?.textContent === 'The .thumb cache is shown.');
    await page.waitForSelector('.panel.left .th-cell[data-name=".thumb"]');
    await page.click('.panel.left .sort-previews');
    await page.waitForFunction(() => document.querySelector('.toast.show')?.textContent === 'Previews refreshed.');
    for (let i = 0; i < 100 && thumbs().length < 3; i++) await new Promise((r) => setTimeout(r, 100));
    assert(thumbs().length === 3, `posters made anew (${thumbs()})`);
    await page.keyboard.press('Control+K');
    await page.waitForSelector('.dialog input');
    await page.keyboard.type('Show the .thumb');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.toast.show')?.textContent === 'The .thumb cache is hidden.');
    await page.waitForSelector('.panel.left .th-cell[data-name=".thumb"]', { state: 'detached' });
    // A click on the play button opens the video in the viewer.
    await page.click('.panel.left .th-cell[data-name="clip.webm"] .th-play');
    await page.waitForSelector('.overlay.viewer video');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Shift+F1');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });
}
