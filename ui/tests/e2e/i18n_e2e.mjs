// The page in other languages against the real back end: menus, a dialog and a counted text
// come from the language's catalogue with their values filled in; Arabic and Urdu lay the
// panels, dialogs and the guide out right to left; every guide opens with its own pictures.
// The catalogues on disk are the oracle: a missing one fails the test.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = join(dirname(fileURLToPath(import.meta.url)), '../..');
const ALL = ['en', 'zh', 'hi', 'es', 'fr', 'ar', 'bn', 'pt', 'ru', 'id', 'ur', 'de', 'ja', 'tr', 'ko', 'vi', 'it', 'pl', 'uk', 'nl'];
const MENUS = ['Files', 'Mark', 'Commands', 'Show', 'Config', 'Help'];
const FSI = '\u2068';
const PDI = '\u2069';

function catalogue(code) {
  const p = join(UI, 'assets/i18n', `${code}.json`);
  if (!existsSync(p)) throw new Error(`assets/i18n/${code}.json is missing: the ${code} catalogue is needed for this test`);
  return JSON.parse(readFileSync(p, 'utf8'));
}

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  const open = async (code) => {
    const { context, page, errors } = await newPage({
      desktop: true,
      init: `localStorage.setItem('tarnwickbole.lang', ${JSON.stringify(JSON.stringify(code))}); localStorage.setItem('tarnwickbole.seeded', 'true');`,
    });
    await page.goto(bridge.base + '/index.html');
    await booted(page);
    return { context, page, errors };
  };
  const direction = (page, sel) => page.evaluate((sel) => [...document.querySelectorAll(sel)].map((e) => getComputedStyle(e).direction), sel);

  for (const code of ['de', 'ja', 'ar', 'uk']) {
    test(`${code}: menus, the delete question with its count and folder, and its buttons come from the catalogue`, async () => {
      const cat = catalogue(code);
      const values = new Set(Object.values(cat));
      const rtl = code === 'ar';
      const { context, page, errors } = await open(code);
      const doc = await page.evaluate(() => ({ lang: document.documentElement.lang, rtl: document.documentElement.classList.contains('rtl-text') }));
      assert(doc.lang === code && doc.rtl === rtl, `document ${JSON.stringify(doc)}`);

      await page.keyboard.press('F9');
      await page.waitForSelector('.menu-overlay .menu-drop');
      const menus = await page.locator('.menu-overlay .menu-name').allTextContents();
      const want = MENUS.map((m) => cat[m]);
      assert(JSON.stringify(menus.slice(0, 6)) === JSON.stringify(want), `menus ${JSON.stringify(menus)}, catalogue ${JSON.stringify(want)}`);
      const items = await page.locator('.menu-overlay .menu-drop .mi-title').allTextContents();
      assert(items.length > 5 && items.every((t) => values.has(t)), `menu items not from the catalogue: ${items.filter((t) => !values.has(t)).join(' | ')}`);
      await page.screenshot({ path: join(SHOTS, `i18n-${code}-menu.png`) });
      await page.keyboard.press('Escape');
      await page.waitForSelector('.menu-overlay', { state: 'detached' });

      // Two marked files in the generated folder: the plural question names the count and the folder.
      await page.locator('.panel.left .rows .row[data-name="data"] .c-date').click();
      await page.keyboard.press('Enter');
      await page.waitForSelector('.panel.left .rows .row[data-name="a.txt"]');
      await page.locator('.panel.left .rows .row[data-name="a.txt"] .c-date').click();
      await page.keyboard.press('Insert');
      await page.keyboard.press('Insert');
      await page.keyboard.press('F8');
      await page.waitForSelector('.overlay .dialog');
      const dlg = await page.evaluate(() => {
        const d = document.querySelector('.overlay .dialog');
        return {
          text: d.textContent,
          title: d.querySelector('.dlg-title-text')?.textContent ?? '',
          buttons: [...d.querySelectorAll('.dlg-btns button')].map((b) => b.textContent.trim()),
          dir: getComputedStyle(d).direction,
        };
      });
      const template = cat['Delete {n} items from {loc}?'];
      const [before, after] = template.replace('{n}', rtl ? `${FSI}2${PDI}` : '2').split('{loc}');
      const loc = join(home, 'data');
      assert(dlg.text.includes(before) && dlg.text.includes(after), `the question ${JSON.stringify(dlg.text)} lacks ${JSON.stringify(template)} with 2 filled`);
      assert(dlg.text.includes('data') && !/\{[a-z]+\}/.test(dlg.text), `the folder is filled in (${loc}): ${dlg.text}`);
      if (rtl) assert(dlg.text.includes(`${FSI}`) && dlg.text.includes(PDI), 'the values go in as isolated runs');
      assert(values.has(dlg.title) && dlg.buttons.length >= 2 && dlg.buttons.every((b) => values.has(b)), `dialog ${JSON.stringify(dlg)}`);
      assert(dlg.dir === (rtl ? 'rtl' : 'ltr'), `dialog direction ${dlg.dir}`);
      await page.screenshot({ path: join(SHOTS, `i18n-${code}-delete.png`) });
      await page.keyboard.press('Escape');
      await page.waitForSelector('.overlay', { state: 'detached' });
      assert(existsSync(join(home, 'data', 'a.txt')), 'Escape deleted nothing');
      assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
      await context.close();
    });
  }

  test('ar and ur: panels, a dialog and the guide are laid out right to left', async () => {
    for (const code of ['ar', 'ur']) {
      catalogue(code);
      const { context, page } = await open(code);
      const panels = await direction(page, '.panel');
      const left = await page.locator('.panel.left').boundingBox();
      assert(panels.length === 2 && panels.every((d) => d === 'rtl'), `${code} panels ${panels}`);
      assert(left.x > 500, `${code}: the first panel stands at the right (${left.x})`);
      await page.keyboard.press('F7');
      await page.waitForSelector('.overlay .dialog input');
      const dialogs = await direction(page, '.overlay .dialog, .overlay .dialog .dlg-body');
      assert(dialogs.every((d) => d === 'rtl'), `${code} dialog ${dialogs}`);
      await page.keyboard.press('Escape');
      await page.waitForSelector('.overlay', { state: 'detached' });
      await page.keyboard.press('Shift+F1');
      await page.waitForSelector('.guide-dlg .guide-content h1');
      const g = await page.evaluate(() => {
        const dlg = document.querySelector('.guide-dlg');
        const art = dlg.querySelector('.guide-content');
        return { lang: art.lang, dirs: [dlg.querySelector('.dlg-body'), dlg.querySelector('.guide-toc'), art].map((e) => getComputedStyle(e).direction) };
      });
      assert(g.lang === code && g.dirs.every((d) => d === 'rtl'), `${code} guide ${JSON.stringify(g)}`);
      await page.screenshot({ path: join(SHOTS, `i18n-${code}-guide.png`) });
      await context.close();
    }
  });

  // Where a number and its unit stand on screen, for every "number unit" text under the selector:
  // right to left the number would land right of its unit ("KB 4.88").
  const drawnSizes = (page, sel) =>
    page.evaluate((sel) => {
      const out = [];
      const box = (node, from, length) => {
        const r = document.createRange();
        r.setStart(node, from);
        r.setEnd(node, from + length);
        return r.getBoundingClientRect();
      };
      for (const el of document.querySelectorAll(sel)) {
        const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          for (const m of n.data.matchAll(/(\d[\d. ]*\d|\d) ((?:[KMGT]?B)(?:\/s)?)(?![A-Za-z])/g)) {
            const num = box(n, m.index, m[1].length);
            const unit = box(n, m.index + m[0].length - m[2].length, m[2].length);
            out.push({ text: m[0], number: Math.round(num.left), unit: Math.round(unit.left), ltr: num.right <= unit.left + 1 });
          }
        }
      }
      return out;
    }, sel);

  // Where the first and the last character of the element's text stand on screen.
  const ends = (page, sel) =>
    page.evaluate((sel) => {
      const el = document.querySelector(sel);
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const nodes = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) if (n.data.trim()) nodes.push(n);
      const at = (node, i) => {
        const r = document.createRange();
        r.setStart(node, i);
        r.setEnd(node, i + 1);
        return r.getBoundingClientRect().left;
      };
      const first = nodes[0];
      const last = nodes[nodes.length - 1];
      // The isolation marks themselves have no place of their own to measure.
      const shown = /[^\s\u2066-\u2069]/;
      let lastAt = last.data.length - 1;
      while (lastAt > 0 && !shown.test(last.data[lastAt])) lastAt--;
      return { text: el.textContent, first: at(first, first.data.search(shown)), last: at(last, lastAt) };
    }, sel);

  test('ar: a size reads number, then unit, left to right: list, status line, free space, properties, quick view', async () => {
    catalogue('ar');
    const { context, page, errors } = await open('ar');
    await page.locator('.panel.left .rows .row[data-name="data"] .c-date').click();
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.left .rows .row[data-name="c10.bin"]');
    await page.locator('.panel.left .rows .row[data-name="c10.bin"] .c-date').click();
    await page.keyboard.press('Insert');
    await page.waitForFunction(() => document.querySelector('.panel.left .panel-status')?.classList.contains('marked'));
    const seen = {
      list: await drawnSizes(page, '.panel.left .rows .row[data-name="c10.bin"] .c-size, .panel.left .rows .row[data-name="a.txt"] .c-size'),
      status: await drawnSizes(page, '.panel.left .panel-status'),
      gauge: await drawnSizes(page, '.panel.left .space-text'),
    };
    // A date and the command line's "C:\\folder> " prompt are left-to-right runs too.
    for (const sel of ['.panel.left .rows .row[data-name="c10.bin"] .c-date', '.cmdline .cmd-prompt']) {
      const e = await ends(page, sel);
      assert(e.first < e.last, `${sel}: "${e.text}" is drawn turned round (${e.first} / ${e.last})`);
    }
    await page.screenshot({ path: join(SHOTS, 'i18n-ar-sizes.png') });
    await page.keyboard.press('Alt+Enter');
    await page.waitForSelector('.overlay .dialog');
    await page.waitForFunction(() => /KB/.test(document.querySelector('.overlay .dialog')?.textContent ?? ''));
    seen.properties = await drawnSizes(page, '.overlay .dialog');
    await page.screenshot({ path: join(SHOTS, 'i18n-ar-properties.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.overlay', { state: 'detached' });
    await page.locator('.panel.left .rows .row[data-name="c10.bin"] .c-date').click();
    await page.keyboard.press('Control+q');
    await page.waitForFunction(() => / B/.test(document.querySelector('.qv-info')?.textContent ?? ''));
    seen.quickView = await drawnSizes(page, '.qv-info');
    const want = { list: ['4.88 KB', '300 B'], status: ['4.88 KB'], gauge: ['B'], properties: ['4.88 KB'], quickView: ['5 000 B'] };
    for (const [where, sizes] of Object.entries(seen)) {
      for (const w of want[where]) assert(sizes.some((s) => s.text.endsWith(w)), `${where}: no "${w}" drawn (${JSON.stringify(sizes)})`);
      const wrong = sizes.filter((s) => !s.ltr);
      assert(wrong.length === 0, `${where}: unit drawn before its number: ${JSON.stringify(wrong)}`);
    }
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('every guide opens in its own language with all its pictures decoded', async () => {
    for (const code of ALL) {
      const { context, page } = await open(code);
      await page.keyboard.press('Shift+F1');
      await page.waitForSelector('.guide-dlg .guide-content img');
      const r = await page.evaluate(async () => {
        const art = document.querySelector('.guide-dlg .guide-content');
        const out = { lang: art.lang, pictures: [] };
        for (const img of art.querySelectorAll('img')) {
          img.loading = 'eager';
          let ok = true;
          try {
            await img.decode();
          } catch {
            ok = false;
          }
          out.pictures.push({ src: img.getAttribute('src'), ok: ok && img.naturalWidth > 0, width: img.naturalWidth });
        }
        return out;
      });
      assert(r.lang === code, `${code}: the guide opened in ${r.lang}`);
      assert(r.pictures.length === 15, `${code}: ${r.pictures.length} pictures`);
      const bad = r.pictures.filter((p) => !p.ok || !p.src.startsWith(`./guide/img/${code}/`) || p.width < 800);
      assert(bad.length === 0, `${code}: pictures not loaded: ${JSON.stringify(bad)}`);
      await context.close();
    }
  });
}
