// Skins in Chromium: the live-preview picker, the bright/dark toggle and its button, import
// through the file chooser (a hostile file refused), export through the real back end and
// import again, the skins' fonts from the page alone, the language picker, the scenes
// across page loads. QV_SKIN_SHEET=<folder> also shoots every skin for a contact sheet.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  const files = join(home, 'skin-files');
  const skinOf = (page) => page.evaluate(() => document.documentElement.dataset.skin);
  const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem('tarnwickbole.' + k) ?? 'null'), key);
  const rowCount = (page) => page.locator('.picker-dlg .pick-row').count();
  const onRow = (page) => page.evaluate(() => document.querySelector('.picker-dlg .pick-row.on .pick-label')?.textContent);

  async function runCommand(page, title) {
    // Through the command palette, as a user without a key for it would.
    await page.keyboard.press('Control+Shift+P');
    await page.waitForSelector('.picker-dlg .pick-in');
    await page.keyboard.type(title);
    await page.keyboard.press('Enter');
  }

  test('skins: the picker previews with the arrow keys, Esc restores, Enter keeps', async () => {
    const { context, page, errors } = await newPage();
    await page.goto(bridge.base + '/');
    await booted(page);
    assert((await skinOf(page)) === 'brelvax', 'the default skin at the first start');
    // The active panel's glow is left out of the first listed frame only: it is there after it.
    await page.waitForFunction(() => !document.documentElement.classList.contains('first-frame'), null, { timeout: 5000 });
    const glow = await page.evaluate(() => getComputedStyle(document.querySelector('.panel.active')).boxShadow);
    assert(glow === 'rgba(95, 196, 255, 0.22) 0px 0px 18px 0px', `the active panel's glow (${glow})`);
    assert((await stored(page, 'skin')) === 'brelvax', 'start-up stores the id back');
    assert((await page.textContent('.skin-label')) === 'browser sandbox  ·  Brelvax Blue (default)', 'the skin label in a browser');
    await page.keyboard.press('F10');
    await page.waitForSelector('.picker-dlg .pick-row');
    assert((await page.locator('.picker-dlg .pick-in').count()) === 0, 'no filter line');
    assert((await rowCount(page)) === 89, 'every skin listed');
    assert((await page.textContent('.dlg-title-text')) === 'Skins (live preview)', 'picker title');
    const btns = await page.locator('.picker-dlg .dlg-btns .btn').allTextContents();
    assert(JSON.stringify(btns) === '["Keep this skin","Cancel"]', `buttons ${btns}`);
    await page.keyboard.press('ArrowDown');
    assert((await skinOf(page)) === 'brelvax-light', 'a highlighted row is painted at once');
    const bright = await page.evaluate(() => getComputedStyle(document.body).color);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert((await skinOf(page)) === 'harbor', 'preview follows the highlight');
    assert((await stored(page, 'skin')) === 'brelvax', 'a preview stores nothing');
    await page.screenshot({ path: join(SHOTS, 'skin-picker-preview.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.picker-dlg', { state: 'detached' });
    assert((await skinOf(page)) === 'brelvax', 'Esc paints the skin of before');
    assert(bright === 'rgb(8, 23, 51)', `the bright preview painted its text colour (${bright})`);
    await page.keyboard.press('F10');
    await page.waitForSelector('.picker-dlg .pick-row');
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
    assert((await onRow(page)) === 'Nord', 'the sixth skin is Nord');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.picker-dlg', { state: 'detached' });
    assert((await stored(page, 'skin')) === 'nord' && (await skinOf(page)) === 'nord', 'Enter keeps the skin');
    assert((await page.textContent('.skin-label')).endsWith('Nord'), 'the label follows');
    await page.reload();
    await booted(page);
    assert((await skinOf(page)) === 'nord', 'the choice survives a reload');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('skins: Ctrl+Shift+B toggles bright and dark, with the button drawn to match', async () => {
    const { context, page } = await newPage();
    await page.goto(bridge.base + '/');
    await booted(page);
    const btn = async () =>
      page.evaluate(() => {
        const b = document.querySelector('.theme-btn');
        return { title: b.title, sun: !!b.querySelector('.theme-sun'), moon: !!b.querySelector('.theme-moon') };
      });
    let b = await btn();
    assert(b.sun && !b.moon && b.title === 'Bright colours (Ctrl+Shift+B)', `dark skin button ${JSON.stringify(b)}`);
    await page.keyboard.press('Control+Shift+B');
    assert((await skinOf(page)) === 'brelvax-light', 'to the bright twin');
    b = await btn();
    assert(b.moon && !b.sun && b.title === 'Dark blue (default) (Ctrl+Shift+B)', `bright skin button ${JSON.stringify(b)}`);
    const scheme = await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme);
    assert(scheme === 'light', `colour scheme ${scheme}`);
    const theme = await page.evaluate(() => document.querySelector('meta[name=theme-color]').content);
    assert(theme === 'rgba(225,238,255,.85)', `theme colour ${theme}`);
    await page.screenshot({ path: join(SHOTS, 'skin-bright.png') });
    await page.click('.theme-btn');
    assert((await skinOf(page)) === 'brelvax' && (await stored(page, 'skin')) === 'brelvax', 'and back by the button');
    await context.close();
  });

  test('skins: import through the file chooser, a hostile file refused, Delete removes the current custom skin', async () => {
    mkdirSync(files, { recursive: true });
    const good = join(files, 'mine.skin.json');
    writeFileSync(good, JSON.stringify({ name: '<b>Mine</b>', vars: { bg: '#202020', fg: '#f0f0f0' }, css: '.brand { color: #ff00ff; }' }));
    const hostile = join(files, 'hostile.skin.json');
    writeFileSync(hostile, JSON.stringify({ name: 'Evil', vars: { 'app-bg': `url(${bridge.base}/beacon.png)` } }));
    const { context, page, errors } = await newPage();
    const fetched = [];
    page.on('request', (r) => fetched.push(r.url()));
    await page.goto(bridge.base + '/');
    await booted(page);
    // The chooser opens from the menu command.
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), runCommand(page, 'Import skin')]);
    assert(chooser.isMultiple() === false, 'one file');
    const accept = await page.evaluate(() => document.querySelector('input[type=file]')?.accept);
    assert(accept === '.json,application/json', `filter ${accept}`);
    await chooser.setFiles(hostile);
    await page.waitForSelector('.toast.show.error');
    const refusal = await page.textContent('.toast');
    assert(refusal.startsWith('Invalid skin file: '), `refusal toast ${refusal}`);
    assert(((await stored(page, 'customSkins')) ?? []).length === 0, 'nothing stored');
    assert(!fetched.some((u) => u.includes('beacon')), 'nothing fetched');
    const [again] = await Promise.all([page.waitForEvent('filechooser'), runCommand(page, 'Import skin')]);
    await again.setFiles(good);
    await page.waitForFunction(() => document.documentElement.dataset.skin === 'custom--b-mine-b-');
    const toast = await page.textContent('.toast');
    assert(toast === 'Skin "<b>Mine</b>" imported.', `toast ${toast}`);
    assert((await page.textContent('.skin-label')).endsWith('<b>Mine</b>'), 'the name is shown as text');
    assert((await page.locator('.topbar b').count()) === 0, 'the name made no element');
    const brand = await page.evaluate(() => getComputedStyle(document.querySelector('.brand')).color);
    assert(brand === 'rgb(255, 0, 255)', `the skin's rules apply (${brand})`);
    await page.keyboard.press('F10');
    await page.waitForSelector('.picker-dlg .pick-row');
    assert((await rowCount(page)) === 90, 'the custom skin is listed');
    assert((await onRow(page)) === '<b>Mine</b>', 'the current one highlighted');
    const hint = await page.textContent('.picker-dlg .pick-row.on .pick-hint');
    assert(hint === 'dark - custom (Del removes)', `hint ${hint}`);
    await page.keyboard.press('Control+Home');
    await page.keyboard.press('Delete');
    assert((await rowCount(page)) === 90, 'Delete on a built-in skin does nothing');
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Delete');
    assert((await rowCount(page)) === 89, 'Delete removed it at once');
    assert((await stored(page, 'skin')) === 'brelvax' && (await stored(page, 'customSkins')).length === 0, 'the default became current');
    await page.keyboard.press('Escape');
    assert((await skinOf(page)) === 'brelvax', 'cancel paints the default, the deleted skin being gone');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('skins: export through the real back end, never replacing unasked, and import again', async () => {
    const { context, page, errors } = await newPage({ desktop: true });
    await page.goto(bridge.base + '/index.html');
    await booted(page);
    assert((await page.textContent('.skin-label')) === 'Brelvax Blue (default)', 'the desktop label is the name');
    const out = join(home, 'brelvax.skin.json');
    await runCommand(page, 'Export current skin');
    await page.waitForFunction(() => document.querySelector('.toast.show')?.textContent.startsWith('Skin saved as'));
    const toast = await page.textContent('.toast');
    assert(toast === `Skin saved as brelvax.skin.json in C:${home}.`, `toast ${toast}`);
    assert(existsSync(out), 'the file is on disk');
    const data = JSON.parse(readFileSync(out, 'utf8'));
    assert(data.id === 'brelvax-copy' && data.name === 'Brelvax Blue (default) copy' && data.css === '', 'the file content');
    assert(JSON.stringify(Object.keys(data)) === '["id","name","dark","vars","css"]', 'the key order');
    const cur = await page.evaluate(() => document.querySelector('.panel.left .row.cur')?.dataset.name);
    assert(cur === 'brelvax.skin.json', `the cursor on the new file (${cur})`);
    writeFileSync(out, 'kept');
    await runCommand(page, 'Export current skin');
    await page.waitForSelector('.dialog .btn.primary');
    const ask = await page.textContent('.dialog .dlg-body');
    assert(ask.includes('"brelvax.skin.json" already exists. Replace it?'), `asked ${ask}`);
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    assert(readFileSync(out, 'utf8') === 'kept', 'no answer, no replacement');
    await runCommand(page, 'Export current skin');
    await page.waitForSelector('.dialog .btn.primary');
    await page.click('.dialog .btn.primary');
    // The first export's toast may still be up: wait for the file itself.
    for (let end = Date.now() + 8000; readFileSync(out, 'utf8') === 'kept' && Date.now() < end; ) await page.waitForTimeout(50);
    assert(JSON.parse(readFileSync(out, 'utf8')).id === 'brelvax-copy', 'replaced when asked');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), runCommand(page, 'Import skin')]);
    await chooser.setFiles(out);
    await page.waitForFunction(() => document.documentElement.dataset.skin === 'brelvax-copy');
    assert((await page.textContent('.skin-label')) === 'Brelvax Blue (default) copy', 'the copy is current');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('skins: the fonts of Phosphor and 8-Bit come from the page alone', async () => {
    const { context, page, errors } = await newPage();
    const outside = [];
    await context.route('**/*', (route) => {
      const u = route.request().url();
      if (u.startsWith(bridge.base) || u.startsWith('data:') || u.startsWith('blob:')) return route.continue();
      outside.push(u);
      return route.abort('internetdisconnected');
    });
    await page.goto(bridge.base + '/');
    await booted(page);
    const fonts = [];
    page.on('response', (r) => {
      if (/\.woff2?$/.test(r.url())) fonts.push(`${r.status()} ${r.url().split('/').pop()}`);
    });
    const loaded = async (skin, families) => {
      await page.evaluate((id) => localStorage.setItem('tarnwickbole.skin', JSON.stringify(id)), skin);
      await page.reload();
      await booted(page);
      return page.evaluate(async (fams) => {
        await document.fonts.ready;
        const out = {};
        for (const f of fams) {
          await document.fonts.load(`16px '${f}'`, 'Quorvantile');
          out[f] = document.fonts.check(`16px '${f}'`, 'Quorvantile') && [...document.fonts].some((ff) => ff.family.replace(/"/g, '') === f && ff.status === 'loaded');
        }
        return out;
      }, families);
    };
    const term = await loaded('terminal', ['Share Tech Mono']);
    const eight = await loaded('8bit', ['VT323', 'Press Start 2P']);
    await page.screenshot({ path: join(SHOTS, 'skin-8bit.png') });
    assert(term['Share Tech Mono'], `Share Tech Mono loaded (${JSON.stringify(term)})`);
    assert(eight['VT323'] && eight['Press Start 2P'], `8-bit fonts loaded (${JSON.stringify(eight)})`);
    assert(fonts.some((f) => /^200 share-tech-mono-latin-400-normal-[\w-]{8}\.woff2$/.test(f)), `font files ${fonts}`);
    assert(fonts.some((f) => /^200 vt323-latin-400-normal-/.test(f)), `font files ${fonts}`);
    assert(outside.length === 0, `requests outside the page: ${outside}`);
    const lic = await context.request.get(bridge.base + '/licenses/fonts/vt323.txt');
    assert(lic.status() === 200 && (await lic.text()).includes('SIL OPEN FONT LICENSE'), 'the licence text is shipped');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('skins: the language picker has no filter, OK and Cancel, English hints; the current language reloads nothing', async () => {
    const { context, page } = await newPage();
    await page.goto(bridge.base + '/');
    await booted(page);
    await page.keyboard.press('Control+Shift+L');
    await page.waitForSelector('.picker-dlg .pick-row');
    assert((await page.locator('.picker-dlg .pick-in').count()) === 0, 'no filter line');
    const btns = await page.locator('.picker-dlg .dlg-btns .btn').allTextContents();
    assert(JSON.stringify(btns) === '["OK","Cancel"]', `buttons ${btns}`);
    const help = await page.textContent('.picker-dlg .pick-help');
    assert(help === 'Enter selects; Quorvantile restarts in that language.', `help ${help}`);
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('.picker-dlg .pick-row')].map((r) => [r.querySelector('.pick-label').textContent, r.querySelector('.pick-hint')?.textContent ?? null]),
    );
    assert(rows.length === 20, `20 languages (${rows.length})`);
    assert(JSON.stringify(rows.find((r) => r[0] === 'English')) === '["English",null]', 'no hint for English');
    assert(rows.some((r) => r[0] === 'Deutsch' && r[1] === 'German'), `the English name as hint ${JSON.stringify(rows.slice(0, 4))}`);
    await page.evaluate(() => (window.__notReloaded = true));
    await page.keyboard.press('Enter');
    await page.waitForSelector('.picker-dlg', { state: 'detached' });
    await page.waitForTimeout(300);
    assert(await page.evaluate(() => window.__notReloaded === true), 'choosing the current language reloads nothing');
    await context.close();
  });

  test('skins: a scene skin paints the same picture on every load', async () => {
    const { context, page } = await newPage();
    await page.addInitScript(() => localStorage.setItem('tarnwickbole.skin', JSON.stringify('rockies')));
    const scene = async () => {
      await page.goto(bridge.base + '/');
      await booted(page);
      return page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--app-bg'));
    };
    const a = await scene();
    await page.screenshot({ path: join(SHOTS, 'skin-rockies.png') });
    const b = await scene();
    assert(a.startsWith('url("data:image/svg+xml,') && a.includes('center / cover no-repeat'), `the scene layer ${a.slice(0, 60)}`);
    assert(a === b, 'the same text on the second load');
    await context.close();
  });

  const sheet = process.env.QV_SKIN_SHEET;
  if (sheet)
    test('skins: contact sheet of every skin and every scene', async () => {
      mkdirSync(sheet, { recursive: true });
      const { context, page } = await newPage();
      await page.setViewportSize({ width: 1100, height: 700 });
      await page.goto(bridge.base + '/');
      await booted(page);
      await page.keyboard.press('F10');
      await page.waitForSelector('.picker-dlg .pick-row');
      const n = await rowCount(page);
      const hide = await page.addStyleTag({ content: '.overlay { opacity: 0 !important; }' });
      for (let i = 0; i < n; i++) {
        const id = await skinOf(page);
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(sheet, `${String(i).padStart(2, '0')}-${id}.png`) });
        await page.keyboard.press('ArrowDown');
      }
      await hide.evaluate((el) => el.remove());
      await context.close();
      execFileSync('montage', ['-label', '%t', '-pointsize', '14', '-geometry', '550x350+4+4', '-tile', '6x', join(sheet, '*.png'), join(sheet, 'sheet.jpg')]);
    });
}
