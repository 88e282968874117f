// The user guide, the shortcut help and the information box in Chromium: the English guide
// as the page embeds it, and small fixture guides laid over it for what the English one
// lacks (a right-to-left language, an outside link).
import { join } from 'node:path';

const FIXTURE_RTL = [
  '# دليل',
  '',
  'فقرة أولى.',
  '',
  '## أول {#whats-new}',
  '',
  'نص.',
  '',
  '## ثان {#keys}',
  '',
  'نص.',
].join('\n');

const FIXTURE_LINKS = ['# Links', '', '## Mail {#whats-new}', '', 'Write to [the team](mailto:team@example.invalid) or see [keys](#keys).', '', '## Keys {#keys}', '', 'Keys.'].join(
  '\n',
);

export function register({ test, newPage, booted, bridge, assert, SHOTS }) {
  const guideState = (page) =>
    page.evaluate(() => {
      const art = document.querySelector('.guide-dlg .guide-content');
      const on = [...document.querySelectorAll('.guide-dlg .guide-toc a')].findIndex((a) => a.classList.contains('on'));
      return { open: !!art, scrollTop: art ? Math.round(art.scrollTop) : -1, on, focused: document.activeElement === art };
    });
  // Where the heading's top stands inside the article, in the article's own scroll terms.
  const headingTop = (page, id) =>
    page.evaluate((id) => {
      const art = document.querySelector('.guide-dlg .guide-content');
      const h = [...art.querySelectorAll('h2, h3')].find((e) => e.id === id);
      return h.getBoundingClientRect().top - art.getBoundingClientRect().top + art.scrollTop;
    }, id);
  // A smooth scroll can stand still for a frame or more on a loaded machine, so the position
  // counts as settled only once it has stayed put for 400 ms.
  const settled = async (page) => {
    let last = -2;
    let since = Date.now();
    for (let i = 0; i < 100; i++) {
      const s = (await guideState(page)).scrollTop;
      if (s !== last) {
        last = s;
        since = Date.now();
      } else if (Date.now() - since >= 400) return s;
      await page.waitForTimeout(60);
    }
    return last;
  };

  // F1 lists the commands by menu, with the key the key map changed.
  async function checkHelp(page) {
    await page.keyboard.press('F1');
    await page.waitForSelector('.help-body table.keys');
    const r = await page.evaluate(() => {
      const dlg = document.querySelector('.help-body').closest('.dialog');
      const rows = Object.fromEntries([...dlg.querySelectorAll('table.keys tr')].map((tr) => [tr.cells[1].textContent, tr.cells[0].textContent]));
      return {
        title: dlg.querySelector('.dlg-title-text').textContent,
        headings: [...dlg.querySelectorAll('h3')].map((h) => h.textContent),
        copy: rows['Copy to other panel'],
        rename: rows['Rename'],
        about: rows['About Quorvantile'],
        esc: rows['Cancel search, or clear marks'],
      };
    });
    assert(r.title === 'Quorvantile help', `title ${r.title}`);
    assert(JSON.stringify(r.headings) === '["Files","Mark","Commands","Show","Config","Help","Navigation"]', `headings ${r.headings}`);
    assert(r.copy === 'Ctrl+Shift+Y' && r.rename === 'F2  /  Shift+F6' && r.about === '-' && r.esc === 'Esc', `rows ${JSON.stringify(r)}`);
    await page.screenshot({ path: join(SHOTS, 'help.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.help-body', { state: 'detached' });
  }

  // The box shows the icon, the name, the version (the back end's, else the page's own) and
  // the description.
  async function checkAbout(page, desktop) {
    await page.click('.topbar .info-btn');
    await page.waitForSelector('.about-dlg .about-name');
    await page.waitForFunction(() => document.querySelector('.about-dlg .about-icon').complete, null, { timeout: 5000 });
    const r = await page.evaluate(() => {
      const d = document.querySelector('.about-dlg');
      return {
        title: d.querySelector('.dlg-title-text').textContent,
        icon: d.querySelector('.about-icon').getAttribute('src'),
        loaded: d.querySelector('.about-icon').naturalWidth > 0,
        name: d.querySelector('.about-name').textContent,
        version: d.querySelector('.about-version').textContent,
        desc: d.querySelector('.about-desc').textContent,
        site: d.querySelector('.about-site')?.textContent ?? null,
        host: d.querySelector('.about-host')?.textContent ?? null,
        buttons: [...d.querySelectorAll('.dlg-btns .btn')].map((b) => b.textContent),
      };
    });
    assert(r.title === 'About Quorvantile' && r.icon === './icon.svg' && r.loaded && r.name === 'Quorvantile', `box ${JSON.stringify(r)}`);
    assert(r.version === 'Version 2.9.51', `version ${r.version}`);
    assert(r.desc === 'A fast, modern, keyboard-first two-panel file manager.', r.desc);
    assert(JSON.stringify(r.buttons) === '["Close"]', `buttons ${r.buttons}`);
    // The site button is there exactly when the build names a site, with its host beside it.
    assert(r.site === null || (r.host && r.site === `Visit the web site${r.host}` && !r.host.includes('/')), `site ${r.site} ${r.host}`);
    await page.screenshot({ path: join(SHOTS, `about-${desktop ? 'desktop' : 'browser'}.png`) });
    await page.keyboard.press('Enter');
    await page.waitForSelector('.about-dlg', { state: 'detached' });
  }

  test('guide: Shift+F1 opens the English guide, which scrolls by its contents and by "#keys", and Enter keeps it; F1 and About in a browser', async () => {
    const { context, page, errors } = await newPage({ init: `localStorage.setItem('tarnwickbole.keymap', JSON.stringify({ copy: ['Ctrl+Shift+Y'] }));` });
    await page.goto(bridge.base + '/index.html');
    await booted(page);
    await page.keyboard.press('Shift+F1');
    await page.waitForSelector('.guide-dlg .guide-content h1');
    const shape = await page.evaluate(() => {
      const dlg = document.querySelector('.guide-dlg');
      const art = dlg.querySelector('.guide-content');
      const toc = dlg.querySelector('.guide-toc');
      return {
        title: dlg.querySelector('.dlg-title-text').textContent,
        lang: art.lang,
        dir: art.dir,
        tocLabel: toc.getAttribute('aria-label'),
        links: [...toc.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.tabIndex]),
        close: [...dlg.querySelectorAll('.dlg-btns .btn')].map((b) => b.textContent),
        cross: !!dlg.querySelector('.dlg-x'),
        figures: [...art.querySelectorAll('figure img')].map((i) => [i.getAttribute('src'), i.loading]),
      };
    });
    assert(shape.title === 'User guide' && shape.lang === 'en' && shape.dir === 'ltr', `dialog ${JSON.stringify(shape)}`);
    assert(shape.tocLabel === 'Contents' && shape.links.length === 16 && shape.links.every(([, t]) => t === -1), `contents ${JSON.stringify(shape.links)}`);
    assert(shape.links[13][0] === '#keys', `the keys chapter link ${shape.links[13]}`);
    assert(JSON.stringify(shape.close) === '["Close"]' && shape.cross, 'Close button and cross');
    assert(shape.figures.length === 15 && shape.figures.every(([s, l]) => /^\.\/guide\/img\/en\/[a-z]+\.webp$/.test(s) && l === 'lazy'), `figures ${JSON.stringify(shape.figures)}`);
    let st = await guideState(page);
    assert(st.focused && st.on === 0 && st.scrollTop === 0, `start ${JSON.stringify(st)}`);
    await page.screenshot({ path: join(SHOTS, 'guide-open.png') });

    // The contents link of "Keyboard shortcuts" scrolls the article 8 pixels above it.
    await page.click('.guide-toc a[href="#keys"]');
    const top = await settled(page);
    const keysTop = await headingTop(page, 'keys');
    assert(Math.abs(top - (keysTop - 8)) <= 2, `scrolled to ${top}, heading at ${keysTop}`);
    st = await guideState(page);
    assert(st.on === 13, `the keys link is current (${st.on})`);
    await page.screenshot({ path: join(SHOTS, 'guide-keys.png') });

    // Home in the focused article goes back up; the first link is current again.
    await page.focus('.guide-content');
    await page.keyboard.press('Home');
    await settled(page);
    st = await guideState(page);
    assert(st.scrollTop === 0 && st.on === 0, `back at the top ${JSON.stringify(st)}`);

    // A link inside the article to "#keys".
    await page.evaluate(() => [...document.querySelectorAll('.guide-content a')].find((a) => a.getAttribute('href') === '#keys').scrollIntoView());
    await page.click('.guide-content a[href="#keys"]');
    const again = await settled(page);
    assert(Math.abs(again - (keysTop - 8)) <= 2, `the inner link scrolled to ${again}`);

    // Scrolling by hand moves the mark along: the chapter before "keys" becomes current.
    const langTop = await headingTop(page, 'languages');
    await page.evaluate((t) => (document.querySelector('.guide-content').scrollTop = t), langTop - 10);
    await page.waitForFunction(() => document.querySelectorAll('.guide-toc a')[12].classList.contains('on'));

    // Enter in the article keeps the window.
    await page.focus('.guide-content');
    await page.keyboard.press('Enter');
    await page.waitForTimeout(100);
    assert((await guideState(page)).open, 'Enter closed the guide');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.guide-dlg', { state: 'detached' });
    await checkHelp(page);
    await checkAbout(page, false);
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });

  test('guide: the top bar button opens it; a right-to-left guide lays the whole window out right to left', async () => {
    const { context, page } = await newPage({
      init: `localStorage.setItem('tarnwickbole.lang', '"ar"'); window.__QV_GUIDE_FIXTURES__ = ${JSON.stringify({ ar: FIXTURE_RTL })};`,
    });
    await page.goto(bridge.base + '/index.html');
    await booted(page);
    await page.click('.topbar .guide-btn');
    await page.waitForSelector('.guide-dlg .guide-content h1');
    const r = await page.evaluate(() => {
      const dlg = document.querySelector('.guide-dlg');
      const body = dlg.querySelector('.dlg-body');
      const toc = dlg.querySelector('.guide-toc');
      const art = dlg.querySelector('.guide-content');
      return {
        dirs: [body.dir, toc.dir, art.dir, getComputedStyle(art).direction],
        lang: art.lang,
        tocRight: toc.getBoundingClientRect().left > art.getBoundingClientRect().left,
        img: art.querySelector('img')?.getAttribute('src') ?? null,
      };
    });
    assert(JSON.stringify(r.dirs) === '["rtl","rtl","rtl","rtl"]' && r.lang === 'ar', `right to left ${JSON.stringify(r)}`);
    assert(r.tocRight, 'the contents stand at the right');
    await page.screenshot({ path: join(SHOTS, 'guide-rtl.png') });
    await context.close();
  });

  test('guide: an outside link goes to sys_open_url of the real back end and its answer shows; About with the back end', async () => {
    const { context, page } = await newPage({ desktop: true, init: `window.__QV_GUIDE_FIXTURES__ = ${JSON.stringify({ en: FIXTURE_LINKS })};` });
    await page.goto(bridge.base + '/index.html');
    await booted(page);
    await page.keyboard.press('Shift+F1');
    await page.waitForSelector('.guide-content a[href^="mailto:"]');
    const rel = await page.getAttribute('.guide-content a[href^="mailto:"]', 'rel');
    assert(rel === 'noopener noreferrer', `rel ${rel}`);
    await page.click('.guide-content a[href^="mailto:"]');
    // The back end opens only http(s) addresses: its refusal is the notice.
    await page.waitForFunction(() => document.querySelector('.toast.show.error')?.textContent === 'Only http(s) links can be opened', null, { timeout: 5000 });
    assert(await page.isVisible('.guide-dlg'), 'the guide stays open');
    await page.screenshot({ path: join(SHOTS, 'guide-link-notice.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('.guide-dlg', { state: 'detached' });
    await checkAbout(page, true);
    await context.close();
  });

}
