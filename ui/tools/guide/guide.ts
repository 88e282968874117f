// The user guide window: the guide of the interface's language (else the English one) with
// its contents beside it. The guides are part of the page itself, one Markdown file per
// language under guide/: the English one inside the script, the others read when opened.
import { openDialog } from '../../bridge/kit/dialog';
import { makeElement, setMarkup } from '../../bridge/kit/dom';
import { currentLanguage, languageInfo, translate } from '../../bridge/i18n/i18n';
import { externalLink, renderGuide, type GuideHeading } from './render';

const english = import.meta.glob<string>('../../guide/en.md', { query: '?raw', import: 'default', eager: true });
const guideFiles = import.meta.glob<string>(['../../guide/*.md', '!../../guide/en.md'], { query: '?url', import: 'default', eager: true });
const guideUrls = new Map<string, string>();
for (const [path, url] of Object.entries(guideFiles)) {
  const code = /([a-z]{2})\.md$/.exec(path)?.[1];
  if (code) guideUrls.set(code, url);
}
const loaded = new Map<string, string>();
for (const text of Object.values(english)) loaded.set('en', text);

/** The codes that have a guide of their own. */
export function guideCodes(): string[] {
  return ['en', ...guideUrls.keys()].sort();
}

// Reads a language's guide once; one that cannot be read leaves the English one to show.
async function loadGuide(code: string): Promise<void> {
  const url = guideUrls.get(code);
  if (!url || loaded.has(code)) return;
  try {
    const r = await fetch(url);
    if (r.ok) loaded.set(code, await r.text());
  } catch {
    // the English guide shows
  }
}

function bundledGuides(): Map<string, string> {
  const out = new Map(loaded);
  // The page tests lay a guide of their own over the bundled ones (a language that has
  // none yet); the page itself never sets this.
  const extra = (globalThis as { __QV_GUIDE_FIXTURES__?: Record<string, string> }).__QV_GUIDE_FIXTURES__;
  if (extra && typeof extra === 'object')
    for (const [code, text] of Object.entries(extra)) if (typeof text === 'string') out.set(code, text);
  return out;
}

export interface ChosenGuide {
  code: string;
  text: string;
}

/** The guide of a language, else the English one. */
export function chooseGuide(code: string, guides: ReadonlyMap<string, string>): ChosenGuide {
  const own = guides.get(code);
  if (own !== undefined) return { code, text: own };
  return { code: 'en', text: guides.get('en') ?? '' };
}

export function picturePath(code: string, name: string): string {
  return `./guide/img/${code}/${name}.webp`;
}

// The contents follow the reading: the chapter whose heading is the last one at most this
// far below the top of the view is the current one.
const SPY_SLACK_PX = 40;
const SCROLL_ABOVE_PX = 8;

/** The index of the current chapter given the chapters' tops and the scroll position. */
export function currentChapter(tops: readonly number[], scrollTop: number): number {
  let at = 0;
  tops.forEach((t, i) => {
    if (t <= scrollTop + SPY_SLACK_PX) at = i;
  });
  return at;
}

export type LinkOpener = (url: string) => void;

export async function openGuide(open: LinkOpener, code: string = currentLanguage()): Promise<unknown> {
  await loadGuide(code);
  const guide = chooseGuide(code, bundledGuides());
  const dir = languageInfo(guide.code).rtl ? 'rtl' : 'ltr';
  const { html, headings } = renderGuide(guide.text, (name) => picturePath(guide.code, name));
  const chapters = headings.filter((h: GuideHeading) => h.level === 2);

  const article = makeElement('article', { cls: 'guide-content', attrs: { tabindex: 0, lang: guide.code, dir } });
  setMarkup(article, html);
  // Pictures that are not there yet leave their caption, not a broken image.
  article.querySelectorAll('img').forEach((img) => img.addEventListener('error', () => img.classList.add('missing'), { once: true }));

  const tocLinks = chapters.map((h, i) =>
    makeElement('a', { cls: i === 0 ? 'on' : '', text: h.text, attrs: { href: `#${h.id}`, tabindex: -1 } }),
  );
  const toc = makeElement(
    'nav',
    { cls: 'guide-toc', attrs: { 'aria-label': translate('Contents'), title: translate('Contents'), dir } },
    ...tocLinks,
  );

  const headingById = (id: string): HTMLElement | null =>
    [...article.querySelectorAll<HTMLElement>('h1, h2, h3, h4')].find((el) => el.id === id) ?? null;
  const topOf = (el: HTMLElement) => el.getBoundingClientRect().top - article.getBoundingClientRect().top + article.scrollTop;

  const spy = () => {
    const tops = chapters.map((h) => {
      const el = headingById(h.id);
      return el ? topOf(el) : Infinity;
    });
    const at = currentChapter(tops, article.scrollTop);
    tocLinks.forEach((a, i) => a.classList.toggle('on', i === at));
  };
  article.addEventListener('scroll', spy, { passive: true });

  // Pictures above the heading may take or give back room while the smooth scroll runs;
  // when it ends off the mark, the last step is made at once.
  const scrollToHeading = (el: HTMLElement) => {
    const target = () => Math.max(0, topOf(el) - SCROLL_ABOVE_PX);
    article.scrollTo({ top: target(), behavior: 'smooth' });
    let done = false;
    const settle = () => {
      if (done) return;
      done = true;
      if (Math.abs(article.scrollTop - target()) > 2) article.scrollTo({ top: target(), behavior: 'instant' });
    };
    article.addEventListener('scrollend', settle, { once: true });
    setTimeout(settle, 1500);
  };

  const body = makeElement('div', { cls: 'guide-body', attrs: { dir } }, toc, article);
  body.addEventListener('click', (e) => {
    const a = (e.target as Element | null)?.closest?.('a');
    if (!a || !body.contains(a)) return;
    e.preventDefault();
    const href = a.getAttribute('href') ?? '';
    if (href.startsWith('#')) {
      const el = headingById(decodeURIComponent(href.slice(1)));
      if (el) scrollToHeading(el);
    } else if (externalLink(href)) open(href);
  });
  // A middle click on a link would open it behind the application's back.
  body.addEventListener('auxclick', (e) => {
    if ((e.target as Element | null)?.closest?.('a')) e.preventDefault();
  });

  const dlg = openDialog(translate('User guide'), body, {
    cls: 'guide-dlg',
    closeX: true,
    buttons: [{ label: translate('Close'), value: null }],
    focus: () => article,
    // Enter in the article follows a link at most; it never closes the window.
    keys: (e) => e.key === 'Enter' && article.contains(e.target as Node) && !(e.target as Element).closest('a'),
  });
  const dlgBody = body.parentElement;
  if (dlgBody) dlgBody.dir = dir;
  return dlg;
}
