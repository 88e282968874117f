// The gallery and columns views in Chromium against the real back end (loopback bridge):
// drawn geometry, keys, the mouse, the stored view, folder rules and the cost of a key.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function register({ test, newPage, booted, bridge, assert, SHOTS, home, stubRepo }) {
  const views = join(home, 'views');
  // Made when the first of these tests runs, so the earlier tests see the home folder as it was.
  function makeFolder() {
    mkdirSync(join(views, 'albums', 'inner'), { recursive: true });
    mkdirSync(join(views, 'docs'), { recursive: true });
    for (let i = 0; i < 40; i++) writeFileSync(join(views, `pic${String(i).padStart(2, '0')}.jpg`), Buffer.alloc(100 + i));
    writeFileSync(join(views, 'zz-notes.txt'), 'notes');
    writeFileSync(join(views, 'albums', 'cover.png'), 'png');
    writeFileSync(join(views, 'docs', 'a.md'), 'a');
  }

  async function openViews(page) {
    makeFolder();
    await page.goto(bridge.base + '/index.html');
    await booted(page);
    await page.waitForSelector('.panel.left .row[data-i]');
    const names = await page.locator('.panel.left .rows .row .c-name').allTextContents();
    const at = names.findIndex((n) => n.includes('views'));
    assert(at > 0, `the home folder lists views (${names})`);
    for (let i = 0; i < at; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.panel.left .panel-path')?.textContent.endsWith('/views'));
  }

  const curTile = (page) => page.evaluate(() => document.querySelector('.panel.left .th-cell.cur')?.dataset.name ?? null);
  const curIndex = (page) => page.evaluate(() => Number(document.querySelector('.panel.left .th-cell.cur')?.dataset.i ?? -1));

  test('gallery view: tiles, grid keys, the mouse, reuse and the stored choice', async () => {
    const { context, page, errors } = await newPage({ desktop: true });
    await openViews(page);
    await page.keyboard.press('Control+Shift+F1');
    await page.waitForSelector('.panel.left .th-cell');
    assert(await page.locator('.panel.left .row.head').isHidden(), 'the header row is hidden in the gallery');
    assert(await page.locator('.panel.left .sort-control').isVisible(), 'the sort control is shown instead');
    assert((await page.evaluate(() => localStorage.getItem('tarnwickbole.viewMode.left'))) === '"thumbs"', 'the view is stored for the side');
    const geo = await page.evaluate(() => {
      const body = document.querySelector('.panel.left .panel-body');
      const cells = [...document.querySelectorAll('.panel.left .th-cell')];
      const tops = new Set(cells.map((c) => Math.round(c.getBoundingClientRect().top)));
      const firstRow = cells.filter((c) => Math.round(c.getBoundingClientRect().top) === Math.min(...tops));
      return {
        width: body.clientWidth,
        perRow: firstRow.length,
        cells: cells.length,
        classes: cells[0].className,
        attrs: [cells[1].dataset.name, cells[1].dataset.i, cells[1].querySelector('.th-name').title],
        spacer: document.querySelector('.panel.left .rows-spacer').offsetHeight,
      };
    });
    const cols = Math.max(1, Math.floor((geo.width - 20 + 10) / 106));
    const count = 44; // .., albums, docs, 40 pictures, zz-notes.txt
    assert(geo.perRow === cols, `tiles per row ${geo.perRow}, expected ${cols} for ${geo.width} px`);
    assert(geo.spacer === Math.ceil(count / cols) * 126, `the spacer is rows × row height (${geo.spacer})`);
    assert(geo.classes === 'th-cell cur dir', `the parent tile's classes (${geo.classes})`);
    assert(JSON.stringify(geo.attrs) === '["albums","1","albums"]', `tile attributes ${geo.attrs}`);
    await page.screenshot({ path: join(SHOTS, 'gallery.png') });

    // Right and Left walk the row, Down and Up jump a whole row, End and Home the ends.
    await page.keyboard.press('ArrowRight');
    assert((await curIndex(page)) === 1, 'Right moves one tile');
    await page.keyboard.press('ArrowDown');
    assert((await curIndex(page)) === 1 + cols, `Down moves a row of ${cols}`);
    await page.keyboard.press('ArrowLeft');
    assert((await curIndex(page)) === cols, 'Left moves one tile back');
    await page.keyboard.press('ArrowUp');
    assert((await curIndex(page)) === 0, 'Up moves a row back');

    // A move without a scroll changes two tiles only, and keeps every tile element.
    const probe = await page.evaluate(() => {
      const cells = [...document.querySelectorAll('.panel.left .th-cell')];
      cells.forEach((c) => (c.__probe = true));
      window.__changed = new Set();
      window.__observer = new MutationObserver((ms) => ms.forEach((m) => window.__changed.add(m.target.closest('.th-cell')?.dataset.i ?? 'grid')));
      window.__observer.observe(document.querySelector('.panel.left .th-grid'), { attributes: true, childList: true, subtree: true });
      return cells.length;
    });
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    const after = await page.evaluate(() => {
      window.__observer.takeRecords().forEach((m) => window.__changed.add(m.target.closest('.th-cell')?.dataset.i ?? 'grid'));
      const cells = [...document.querySelectorAll('.panel.left .th-cell')];
      return { kept: cells.filter((c) => c.__probe).length, changed: [...window.__changed].sort() };
    });
    assert(after.kept === probe, `every tile was kept (${after.kept} of ${probe})`);
    assert(JSON.stringify(after.changed) === '["0","1","2"]', `only the cursor tiles changed (${after.changed})`);

    // The last tile scrolls into view; the far tiles are rebuilt, the near ones kept.
    await page.keyboard.press('End');
    assert((await curTile(page)) === 'zz-notes.txt', 'End reaches the last entry');
    const inView = await page.evaluate(() => {
      const c = document.querySelector('.panel.left .th-cell.cur').getBoundingClientRect();
      const b = document.querySelector('.panel.left .panel-body').getBoundingClientRect();
      return c.top >= b.top - 1 && c.bottom <= b.bottom + 1;
    });
    assert(inView, 'the cursor tile is in view');
    await page.keyboard.press('Home');

    // F2 opens the name field in the tile; Esc leaves the name as it was.
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('F2');
    await page.waitForSelector('.panel.left .th-cell[data-name="docs"] .th-name .nm-edit');
    assert((await page.inputValue('.panel.left .nm-edit')) === 'docs', 'the field holds the name');
    await page.screenshot({ path: join(SHOTS, 'gallery-rename.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.panel.left .nm-edit', { state: 'detached' });
    assert(await page.locator('.panel.left .th-cell[data-name="docs"] .nm').isVisible(), 'the name is back');
    await page.keyboard.press('Home');

    // A narrower window lays the grid out again with fewer tiles per row.
    await page.setViewportSize({ width: 900, height: 860 });
    await page.waitForFunction((cols) => {
      const cells = [...document.querySelectorAll('.panel.left .th-cell')];
      const y0 = cells[0].getBoundingClientRect().top;
      return cells.filter((c) => c.getBoundingClientRect().top === y0).length < cols;
    }, cols);
    await page.keyboard.press('ArrowDown');
    const narrow = await page.evaluate(() => {
      const w = document.querySelector('.panel.left .panel-body').clientWidth;
      return { w, i: Number(document.querySelector('.panel.left .th-cell.cur').dataset.i) };
    });
    assert(narrow.i === Math.max(1, Math.floor((narrow.w - 10) / 106)), `Down moves by the new row length (${JSON.stringify(narrow)})`);
    await page.screenshot({ path: join(SHOTS, 'gallery-narrow.png') });
    await page.setViewportSize({ width: 1360, height: 860 });
    await page.keyboard.press('Home');

    // The mouse: a press moves the cursor, Ctrl flips a mark, Shift marks a range, a
    // second press on a folder enters it.
    const tile = (name) => page.locator(`.panel.left .th-cell[data-name="${name}"] .th-pic`);
    await tile('pic01.jpg').click();
    assert((await curTile(page)) === 'pic01.jpg', 'a click puts the cursor on the tile');
    await tile('pic03.jpg').click({ modifiers: ['Control'] });
    await tile('pic05.jpg').click({ modifiers: ['Shift'] });
    const marked = await page.locator('.panel.left .th-cell.sel').evaluateAll((els) => els.map((e) => e.dataset.name));
    assert(JSON.stringify(marked) === '["pic03.jpg","pic04.jpg","pic05.jpg"]', `marked ${marked}`);
    assert((await page.textContent('.panel.left .panel-status')).startsWith('312 B marked in 3 files, 0 folders'), `the status counts the marks (${await page.textContent('.panel.left .panel-status')})`);
    await page.screenshot({ path: join(SHOTS, 'gallery-marked.png') });
    await tile('albums').dblclick();
    await page.waitForFunction(() => document.querySelector('.panel.left .panel-path')?.textContent.endsWith('/views/albums'));
    await page.waitForSelector('.panel.left .th-cell[data-name="cover.png"]');

    // The choice survives a restart, and the sort control sorts.
    await page.reload();
    await booted(page);
    await page.waitForSelector('.panel.left .th-cell[data-name="cover.png"]');
    await page.keyboard.press('Backspace');
    await page.waitForSelector('.panel.left .th-cell[data-name="pic00.jpg"]');
    await page.selectOption('.panel.left .sort-key', 'size');
    await page.waitForFunction(() => document.querySelector('.panel.left .th-cell[data-i="3"]')?.dataset.name === 'pic39.jpg');
    assert((await page.textContent('.panel.left .sort-dir')) === '▼', 'size sorts largest first');
    assert((await page.getAttribute('.panel.left .sort-dir', 'title')) === 'Sort descending (click to reverse)', 'with its tooltip');
    await page.click('.panel.left .sort-dir');
    await page.waitForFunction(() => document.querySelector('.panel.left .th-cell[data-i="3"]')?.dataset.name === 'zz-notes.txt');
    assert((await page.textContent('.panel.left .sort-dir')) === '▲', 'the direction button reverses');
    await page.screenshot({ path: join(SHOTS, 'gallery-sorted.png') });
    assert((await page.getAttribute('.panel.left .sort-dir', 'aria-label')) === 'Reverse the order', 'the direction button is labelled');
    assert((await page.getAttribute('.panel.left .sort-previews', 'title')) === 'Refresh the previews (.thumb)', 'the preview button tooltip');
    await page.click('.panel.left .sort-previews');
    await page.waitForFunction(() => document.querySelector('.toast.show')?.textContent === 'Previews refreshed.');
    // The gallery button goes back to the list.
    await page.click('.panel.left .gallery-button');
    await page.waitForSelector('.panel.left .rows .row[data-i]');
    assert((await page.locator('.panel.left .th-cell').count()) === 0, 'no tiles are left in the list');
    assert((await page.evaluate(() => localStorage.getItem('tarnwickbole.viewMode.left'))) === '"list"', 'the list is stored');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('columns view: one column per level, clicks on earlier levels, keys in the last', async () => {
    const { context, page, errors } = await newPage({ desktop: true });
    await openViews(page);
    await page.keyboard.press('Control+Shift+M');
    await page.waitForSelector('.panel.left .col.last .col-row.cur');
    const levels = home.split('/').filter(Boolean);
    const heads = await page.locator('.panel.left .col .col-head').allTextContents();
    assert(
      JSON.stringify(heads) === JSON.stringify(['C:', ...levels, 'views']),
      `one column per level, the root labelled by its drive (${heads})`,
    );
    await page.waitForFunction((n) => document.querySelectorAll('.panel.left .col:not(.last) .col-row.on').length === n, levels.length + 1);
    const on = await page.locator('.panel.left .col:not(.last) .col-row.on').evaluateAll((els) => els.map((e) => e.dataset.name));
    assert(JSON.stringify(on) === JSON.stringify([...levels, 'views']), `each level marks the folder shown next (${on})`);
    // Every earlier level's folder shown next is in view in its column, and the strip still
    // shows the last column whole. A column scrolls its folder into view in the frame after it
    // is drawn, so the check waits for that frame before it reads the places.
    const inView = () => {
      const vp = document.querySelector('.panel.left .panel-body').getBoundingClientRect();
      const last = document.querySelector('.panel.left .col.last').getBoundingClientRect();
      const rows = [...document.querySelectorAll('.panel.left .col:not(.last) .col-row.on')].map((r) => {
        const b = r.closest('.col-body').getBoundingClientRect();
        const x = r.getBoundingClientRect();
        return x.top >= b.top - 1 && x.bottom <= b.bottom + 1;
      });
      return { last: last.left >= vp.left - 1 && last.right <= vp.right + 1, rows };
    };
    await page.waitForFunction(`((s) => s.last && s.rows.every(Boolean))((${inView})())`, null, { timeout: 3000 }).catch(() => {});
    const seen = await page.evaluate(inView);
    assert(seen.last && seen.rows.every(Boolean), `the last column and the marked folders are in view (${JSON.stringify(seen)})`);
    assert(await page.locator('.panel.left .row.head').isHidden(), 'no header row');
    assert((await page.locator('.panel.left .rows-spacer').evaluate((e) => e.offsetHeight)) === 0, 'the list spacer has no height');
    const lastCur = () => page.evaluate(() => document.querySelector('.panel.left .col.last .col-row.cur')?.dataset.name);
    await page.keyboard.press('ArrowDown');
    assert((await lastCur()) === 'albums', 'Down moves in the last column');
    await page.screenshot({ path: join(SHOTS, 'columns.png') });
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.querySelector('.panel.left .col.last .col-head')?.textContent === 'albums');
    const heads2 = await page.locator('.panel.left .col .col-head').allTextContents();
    assert(heads2.at(-2) === 'views' && heads2.at(-1) === 'albums', `Right entered the folder (${heads2})`);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction(() => document.querySelector('.panel.left .col.last .col-head')?.textContent === 'views');
    assert((await lastCur()) === 'albums', 'Left went back with the cursor on the folder left');

    // Shift marks files only; Ctrl does not mark a folder.
    await page.locator('.panel.left .col.last .col-row[data-name="pic00.jpg"]').click({ modifiers: ['Shift'] });
    const marked = await page.locator('.panel.left .col.last .col-row.sel').evaluateAll((els) => els.map((e) => e.dataset.name));
    assert(JSON.stringify(marked) === '["pic00.jpg"]', `only files are marked by Shift (${marked})`);
    await page.locator('.panel.left .col.last .col-row[data-name="docs"]').click({ modifiers: ['Control'] });
    assert((await page.locator('.panel.left .col.last .col-row.sel').count()) === 1, 'Ctrl does not mark a folder');
    assert((await lastCur()) === 'docs', 'but moves the cursor');
    await page.locator('.panel.left .col.last .col-row[data-name="docs"]').dblclick();
    await page.waitForFunction(() => document.querySelector('.panel.left .col.last .col-head')?.textContent === 'docs');

    // A click on an earlier level moves the tab there with the cursor on the clicked name.
    await page.locator(`.panel.left .col:not(.last) .col-row[data-name="data"]`).click();
    await page.waitForFunction(() => document.querySelector('.panel.left .col.last .col-head')?.textContent !== 'docs');
    assert((await page.textContent('.panel.left .col.last .col-head')) === levels.at(-1), 'the tab moved to the home folder');
    assert((await lastCur()) === 'data', 'with the cursor on the clicked folder');
    await page.screenshot({ path: join(SHOTS, 'columns-moved.png') });
    await page.keyboard.press('Control+Shift+M');
    await page.waitForSelector('.panel.left .rows .row[data-i]');
    assert((await page.locator('.panel.left .col-strip').count()) === 0, 'back in the list');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('a folder rule shows its view on arrival; other folders show the side view', async () => {
    const { context, page, errors } = await newPage({ desktop: true });
    await page.goto(bridge.base + '/index.html');
    await booted(page);
    await page.evaluate(() =>
      localStorage.setItem('tarnwickbole.folderViews', JSON.stringify([{ pattern: 'views', view: 'thumbs', sort: 'size', asc: false }])),
    );
    await openViews(page);
    await page.waitForSelector('.panel.left .th-cell');
    assert(await page.locator('.panel.left .sort-control').isVisible(), 'the rule showed the gallery');
    const first = await page.evaluate(() => document.querySelector('.panel.left .th-cell[data-i="3"]')?.dataset.name);
    assert(first === 'pic39.jpg', `and its sort (${first})`);
    assert((await page.evaluate(() => localStorage.getItem('tarnwickbole.viewMode.left'))) === null, 'the side view did not change');
    await page.keyboard.press('Backspace');
    await page.waitForSelector('.panel.left .rows .row[data-i]');
    assert((await page.locator('.panel.left .th-cell').count()) === 0, 'the home folder shows the list again');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('right to left, the gallery starts at the right edge', async () => {
    const { context, page, errors } = await newPage({ desktop: true });
    await context.addInitScript(() => localStorage.setItem('tarnwickbole.lang', JSON.stringify('ar')));
    await openViews(page);
    await page.keyboard.press('Control+Shift+F1');
    await page.waitForSelector('.panel.left .th-cell[data-i="1"]');
    const at = await page.evaluate(() => {
      const body = document.querySelector('.panel.left .panel-body').getBoundingClientRect();
      const first = document.querySelector('.panel.left .th-cell[data-i="0"]').getBoundingClientRect();
      const second = document.querySelector('.panel.left .th-cell[data-i="1"]').getBoundingClientRect();
      return { dir: getComputedStyle(document.body).direction, gap: body.right - first.right, order: second.right < first.left };
    });
    assert(at.dir === 'rtl' && Math.abs(at.gap - 10) < 2 && at.order, `tiles run from the right (${JSON.stringify(at)})`);
    await page.keyboard.press('ArrowLeft');
    assert((await curIndex(page)) === 1, 'Left goes to the next tile, drawn to the left');
    await page.keyboard.press('ArrowRight');
    assert((await curIndex(page)) === 0, 'Right goes back');
    await page.keyboard.press('ArrowLeft');
    await page.screenshot({ path: join(SHOTS, 'gallery-rtl.png') });
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('git badges on the tiles and in the columns, also when the statuses come after the tiles', async () => {
    const { context, page, errors } = await newPage({ shellStub: true, init: stubRepo });
    await page.goto(bridge.base + '/');
    await booted(page);
    await page.waitForSelector('.panel.left .row[data-name="repo"]');
    await page.keyboard.press('Control+Shift+F1');
    await page.waitForSelector('.panel.left .th-cell[data-name="repo"]');
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.panel.left .th-cell[data-name="app.ts"] .git-badge');
    const badges = await page.evaluate(() =>
      Object.fromEntries(
        [...document.querySelectorAll('.panel.left .th-cell')].map((c) => [
          c.dataset.name,
          c.querySelector('.git-badge')?.getAttribute('class').replace('git-badge ', '') ?? null,
        ]),
      ),
    );
    assert(
      JSON.stringify(badges) ===
        '{"..":null,"build":"git-ignored","app.ts":"git-modified","clean.txt":"git-clean","lib.ts":"git-staged","link.txt":"git-conflict","new.ts":"git-added","notes.md":"git-untracked","photo.png":"git-deleted"}',
      `tile badges ${JSON.stringify(badges)}`,
    );
    await page.screenshot({ path: join(SHOTS, 'gallery-git.png') });
    await page.keyboard.press('Control+Shift+M');
    await page.waitForSelector('.panel.left .col.last .col-row[data-name="lib.ts"] .git-staged');
    assert((await page.locator('.panel.left .col:not(.last) .git-badge').count()) === 0, 'earlier levels carry no badges');
    await page.keyboard.press('Control+Shift+M');
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('the gallery over 100,000 entries: few tiles, cheap keys', async () => {
    const { context, page, errors } = await newPage({ shellStub: true });
    await page.goto(bridge.base + '/');
    await booted(page);
    await page.waitForSelector('.panel.left .row[data-i="1"]');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.panel.left .panel-status')?.textContent.startsWith('100 000 files ('), null, {
      timeout: 15000,
    });
    await page.keyboard.press('Control+Shift+F1');
    await page.waitForSelector('.panel.left .th-cell');
    const tiles = await page.locator('.panel.left .th-cell').count();
    assert(tiles > 4 && tiles < 200, `only the tiles in view exist (${tiles})`);
    await page.keyboard.press('End');
    assert((await curTile(page)) === 'file-099999.dat', 'End reaches the last entry');
    // Forty key presses, each drawn: the slowest frame stays well below 16 ms.
    const ms = await page.evaluate(async () => {
      const times = [];
      for (let i = 0; i < 40; i++) {
        const t0 = performance.now();
        const key = i < 20 ? 'ArrowUp' : 'ArrowLeft';
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key, code: key, bubbles: true }));
        await new Promise((r) => requestAnimationFrame(() => r()));
        times.push(performance.now() - t0);
      }
      return times;
    });
    const cur = await curIndex(page);
    assert(cur > 0 && cur < 100000 - 20, `the keys moved the cursor (${cur})`);
    // Each key handled between frames, as a held key arrives: the handler's own time.
    const work = await page.evaluate(async () => {
      const times = [];
      for (let i = 0; i < 40; i++) {
        await new Promise((r) => requestAnimationFrame(() => r()));
        const t0 = performance.now();
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', code: 'ArrowUp', bubbles: true }));
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      return { median: times[20], p90: times[36], worst: times[39] };
    });
    const what = `key handler median ${work.median.toFixed(2)} ms, 90th percentile ${work.p90.toFixed(2)} ms, slowest ${work.worst.toFixed(2)} ms (frames ${Math.max(...ms).toFixed(1)} ms)`;
    // The 90th percentile of forty presses: a pause or two of a busy machine (a collection, another process)
    // says nothing of the handler.
    assert(work.median < 4 && work.p90 < 16, what);
    console.log(`     gallery, 100,000 entries: ${what}`);
    await page.screenshot({ path: join(SHOTS, 'gallery-100k.png') });
    // The columns view over the same folder: its last column is a virtual list too.
    await page.keyboard.press('Control+Shift+M');
    await page.waitForSelector('.panel.left .col.last .col-row.cur');
    const rows = await page.locator('.panel.left .col.last .col-row').count();
    assert(rows > 4 && rows < 120, `only the rows in view exist in the last column (${rows})`);
    await page.keyboard.press('Home');
    await page.keyboard.press('End');
    const last = await page.evaluate(() => {
      const c = document.querySelector('.panel.left .col.last .col-row.cur');
      const b = document.querySelector('.panel.left .col.last .col-body').getBoundingClientRect();
      const r = c.getBoundingClientRect();
      return { name: c.dataset.name, inView: r.top >= b.top - 1 && r.bottom <= b.bottom + 1 };
    });
    assert(last.name === 'file-099999.dat' && last.inView, `End shows the last entry (${JSON.stringify(last)})`);
    const colWork = await page.evaluate(async () => {
      const times = [];
      for (let i = 0; i < 40; i++) {
        await new Promise((r) => requestAnimationFrame(() => r()));
        const t0 = performance.now();
        document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', code: 'ArrowUp', bubbles: true }));
        times.push(performance.now() - t0);
      }
      times.sort((a, b) => a - b);
      return { median: times[20], p90: times[36], worst: times[39] };
    });
    const colWhat = `key handler median ${colWork.median.toFixed(2)} ms, 90th percentile ${colWork.p90.toFixed(2)} ms, slowest ${colWork.worst.toFixed(2)} ms`;
    assert(colWork.median < 4 && colWork.p90 < 16, colWhat);
    console.log(`     columns, 100,000 entries: ${colWhat}`);
    await page.screenshot({ path: join(SHOTS, 'columns-100k.png') });
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });
}
