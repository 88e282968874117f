// Translations: every text is written in English in the code and looked up here in the
// current language's catalogue. The language is fixed for the page's life.
// A page's language and catalogues are its `Translator`; the free functions below, which
// nearly every module calls, go to the page's own, and a test of the texts makes another.
import { codeMarkup, type Markup } from '../kit/dom';
import { pageSettings, type Settings } from '../settings/settings';

export interface LanguageInfo {
  code: string;
  name: string;
  native: string;
  rtl?: boolean;
}

export const languageList: readonly LanguageInfo[] = [
  { code: 'en', name: 'English', native: 'English' },
  { code: 'zh', name: 'Chinese', native: '中文' },
  { code: 'hi', name: 'Hindi', native: 'हिन्दी' },
  { code: 'es', name: 'Spanish', native: 'Español' },
  { code: 'fr', name: 'French', native: 'Français' },
  { code: 'ar', name: 'Arabic', native: 'العربية', rtl: true },
  { code: 'bn', name: 'Bengali', native: 'বাংলা' },
  { code: 'pt', name: 'Portuguese', native: 'Português' },
  { code: 'ru', name: 'Russian', native: 'Русский' },
  { code: 'id', name: 'Indonesian', native: 'Bahasa Indonesia' },
  { code: 'ur', name: 'Urdu', native: 'اردو', rtl: true },
  { code: 'de', name: 'German', native: 'Deutsch' },
  { code: 'ja', name: 'Japanese', native: '日本語' },
  { code: 'tr', name: 'Turkish', native: 'Türkçe' },
  { code: 'ko', name: 'Korean', native: '한국어' },
  { code: 'vi', name: 'Vietnamese', native: 'Tiếng Việt' },
  { code: 'it', name: 'Italian', native: 'Italiano' },
  { code: 'pl', name: 'Polish', native: 'Polski' },
  { code: 'uk', name: 'Ukrainian', native: 'Українська' },
  { code: 'nl', name: 'Dutch', native: 'Nederlands' },
];

const CODES = new Set(languageList.map((l) => l.code));

export type Catalogue = Record<string, string>;

// The catalogues of the other languages ship with the page: one JSON map per code under
// assets/i18n (the English one lists the keys and is not a translation), each its own file in
// the page, so a start reads only the catalogue of its own language (loadCatalogue, before
// the first text is built), not all nineteen.
const catalogueFiles = import.meta.glob<string>(['../../assets/i18n/*.json', '!../../assets/i18n/en.json'], {
  query: '?url',
  import: 'default',
  eager: true,
});
const catalogueUrls = new Map<string, string>();
for (const [path, url] of Object.entries(catalogueFiles)) {
  const code = /([a-z]{2})\.json$/.exec(path)?.[1];
  if (code && code !== 'en') catalogueUrls.set(code, url);
}

/** The codes whose catalogue the page carries. */
export function catalogueCodes(): string[] {
  return [...catalogueUrls.keys()].sort();
}

export function detectLanguage(nav: { languages?: readonly string[]; language?: string } | undefined = globalThis.navigator): string {
  try {
    const prefs = nav?.languages && nav.languages.length ? nav.languages : nav?.language ? [nav.language] : [];
    for (const p of prefs) {
      const code = p.toLowerCase().slice(0, 2);
      if (CODES.has(code)) return code;
    }
  } catch {
    // fall back to English
  }
  return 'en';
}

function infoOf(code: string): LanguageInfo {
  return languageList.find((l) => l.code === code) ?? languageList[0]!;
}

export type Params = Record<string, string | number>;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

// In a right-to-left sentence a Latin file name or path would pull its neighbours into its
// own direction; each filled value goes in as an isolated run (FSI ... PDI) instead.
const FSI = '\u2068';
const PDI = '\u2069';

/** The text as one isolated run; a text that already is one stays as it is. */
export function isolatedRun(text: string): string {
  return text.startsWith(FSI) && text.indexOf(PDI) === text.length - 1 ? text : FSI + text + PDI;
}

// Marks an English text that is translated later (job titles, report verbs), so the
// catalogue check knows it as a key.
export function textKey<T extends string>(text: T): T {
  return text;
}

function fill(text: string, params: Params | undefined, isolate: boolean): string {
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(params, name)) return whole;
    const value = String(params[name]);
    return isolate ? isolatedRun(value) : value;
  });
}

type NavigatorLike = { languages?: readonly string[]; language?: string } | undefined;

/** One page's language, chosen once, and the catalogues it has read or been handed. */
export class Translator {
  private current: string | null = null;
  private readonly catalogues = new Map<string, Catalogue>();

  constructor(
    private readonly settings: Settings = pageSettings(),
    private readonly nav: () => NavigatorLike = () => globalThis.navigator,
  ) {}

  private choose(): string {
    const stored = this.settings.read<unknown>('lang', '');
    if (typeof stored === 'string' && CODES.has(stored)) return stored;
    return detectLanguage(this.nav());
  }

  language(): string {
    if (this.current === null) this.current = this.choose();
    return this.current;
  }

  /** Start-up and tests: recompute the language (the page itself does so once per load). */
  init(code?: string): string {
    this.current = code !== undefined && CODES.has(code) ? code : this.choose();
    return this.current;
  }

  info(code: string = this.language()): LanguageInfo {
    return infoOf(code);
  }

  /** Reads the catalogue of a language (the current one unless given) once; without it, or
   *  when it cannot be read, the English texts show. */
  async load(code: string = this.language()): Promise<void> {
    const url = catalogueUrls.get(code);
    if (!url || this.catalogues.has(code)) return;
    try {
      const r = await fetch(url);
      const cat: unknown = r.ok ? await r.json() : null;
      if (cat && typeof cat === 'object' && !Array.isArray(cat)) this.catalogues.set(code, cat as Catalogue);
    } catch {
      // the English texts show
    }
  }

  setCatalogue(code: string, cat: Catalogue | null): void {
    if (cat) this.catalogues.set(code, cat);
    else this.catalogues.delete(code);
  }

  /** Forgets the catalogues laid over or loaded. */
  forgetCatalogues(): void {
    this.catalogues.clear();
  }

  fillParams(text: string, params?: Params, isolate = this.info().rtl === true): string {
    return fill(text, params, isolate);
  }

  translate(text: string, params?: Params): string {
    const lang = this.language();
    let t = text;
    if (lang !== 'en') {
      const entry = this.catalogues.get(lang)?.[text];
      if (entry) t = entry;
    }
    return this.fillParams(t, params);
  }

  plural(one: string, many: string, n: number, params: Params = {}): string {
    return this.translate(n === 1 ? one : many, { ...params, n });
  }

  setLanguage(code: string, reload: () => void = () => location.reload()): void {
    if (code === this.language()) return;
    this.settings.write('lang', code);
    reload();
  }
}

const pageTranslator = new Translator();

/** The page's translator, which the free functions use. */
export function pageTexts(): Translator {
  return pageTranslator;
}

export function loadCatalogue(code?: string): Promise<void> {
  return pageTranslator.load(code);
}

/** Forgets the catalogues laid over or loaded (tests of modules that translate end with this). */
export function restoreCatalogues(): void {
  pageTranslator.forgetCatalogues();
}

export function setCatalogue(code: string, cat: Catalogue | null): void {
  pageTranslator.setCatalogue(code, cat);
}

export function currentLanguage(): string {
  return pageTranslator.language();
}

export function initLanguage(code?: string): string {
  return pageTranslator.init(code);
}

export function languageInfo(code?: string): LanguageInfo {
  return pageTranslator.info(code);
}

export function fillParams(text: string, params?: Params, isolate?: boolean): string {
  return pageTranslator.fillParams(text, params, isolate);
}

export function translate(text: string, params?: Params): string {
  return pageTranslator.translate(text, params);
}

export function translatePlural(one: string, many: string, n: number, params: Params = {}): string {
  return pageTranslator.plural(one, many, n, params);
}

export function setLanguage(code: string, reload?: () => void): void {
  pageTranslator.setLanguage(code, reload);
}

// --- flags ------------------------------------------------------------------------

type Shape = string;

function bands(colours: string[], weights: number[] = colours.map(() => 1)): Shape {
  const sum = weights.reduce((a, b) => a + b, 0);
  let y = 0;
  return colours
    .map((c, i) => {
      const h = (20 * weights[i]!) / sum;
      const r = `<rect x="0" y="${y}" width="30" height="${h + 0.05}" fill="${c}"/>`;
      y += h;
      return r;
    })
    .join('');
}

function thirds(a: string, b: string, c: string): Shape {
  return [a, b, c].map((col, i) => `<rect x="${i * 10}" y="0" width="10.05" height="20" fill="${col}"/>`).join('');
}

function star(cx: number, cy: number, r: number, colour: string, turn = 0): Shape {
  const pts: string[] = [];
  for (let k = 0; k < 10; k++) {
    const a = -Math.PI / 2 + turn + (k * Math.PI) / 5;
    const d = k % 2 === 0 ? r : 0.4 * r;
    pts.push(`${(cx + d * Math.cos(a)).toFixed(2)},${(cy + d * Math.sin(a)).toFixed(2)}`);
  }
  return `<polygon points="${pts.join(' ')}" fill="${colour}"/>`;
}

function bars(x: number, y: number, angle: number): Shape {
  return `<g transform="translate(${x} ${y}) rotate(${angle})">${[-1.9, -0.4, 1.1]
    .map((dy) => `<rect x="-2.2" y="${dy}" width="4.4" height="0.8" fill="#000"/>`)
    .join('')}</g>`;
}

const field = (c: string) => `<rect width="30" height="20" fill="${c}"/>`;
const disc = (cx: number, cy: number, r: number, c: string) => `<circle cx="${cx}" cy="${cy}" r="${r}" fill="${c}"/>`;

const flagShapes: Record<string, () => Shape> = {
  en: () =>
    field('#012169') +
    '<path d="M0 0L30 20M30 0L0 20" stroke="#fff" stroke-width="4"/>' +
    '<path d="M0 0L30 20M30 0L0 20" stroke="#C8102E" stroke-width="1.6"/>' +
    '<path d="M15 0V20M0 10H30" stroke="#fff" stroke-width="6"/>' +
    '<path d="M15 0V20M0 10H30" stroke="#C8102E" stroke-width="3.4"/>',
  zh: () =>
    field('#DE2910') +
    star(6, 6, 3.6, '#FFDE00') +
    [
      [11.5, 2.6],
      [13.4, 5],
      [13.4, 8.2],
      [11.5, 10.4],
    ]
      .map(([x, y]) => star(x!, y!, 1.1, '#FFDE00'))
      .join(''),
  hi: () =>
    bands(['#FF9933', '#FFFFFF', '#138808']) + '<circle cx="15" cy="10" r="2.6" fill="none" stroke="#000080" stroke-width="0.9"/>',
  es: () => bands(['#AA151B', '#F1BF00', '#AA151B'], [1, 2, 1]),
  fr: () => thirds('#0055A4', '#FFFFFF', '#EF4135'),
  ar: () =>
    field('#006C35') +
    '<path d="M7 7.2H23M9 13.2H21.6" stroke="#fff" stroke-width="2" stroke-linecap="round"/>',
  bn: () => field('#006A4E') + disc(13.5, 10, 6, '#F42A41'),
  pt: () =>
    field('#009C3B') + '<polygon points="2.4,10 15,2 27.6,10 15,18" fill="#FFDF00"/>' + disc(15, 10, 4.4, '#002776'),
  ru: () => bands(['#FFFFFF', '#0039A6', '#D52B1E']),
  id: () => bands(['#CE1126', '#FFFFFF']),
  ur: () =>
    field('#01411C') +
    '<rect x="0" y="0" width="7.5" height="20" fill="#fff"/>' +
    disc(18.6, 10, 5.4, '#fff') +
    disc(20.2, 8.7, 4.6, '#01411C') +
    star(21.6, 7.4, 1.9, '#fff', 0.5),
  de: () => bands(['#000000', '#DD0000', '#FFCE00']),
  ja: () => field('#fff') + disc(15, 10, 6, '#BC002D'),
  tr: () => field('#E30A17') + disc(11, 10, 5, '#fff') + disc(12.3, 10, 4, '#E30A17') + star(17.8, 10, 2.4, '#fff', -0.3),
  ko: () =>
    field('#fff') +
    disc(15, 10, 5, '#0047A0') +
    '<path d="M10 10a5 5 0 0 1 10 0a2.5 2.5 0 0 1-5 0a2.5 2.5 0 0 0-5 0z" fill="#CD2E3A"/>' +
    bars(6.2, 4.6, -56) +
    bars(23.8, 15.4, -56) +
    bars(23.8, 4.6, 56) +
    bars(6.2, 15.4, 56),
  vi: () => field('#DA251D') + star(15, 10.4, 6, '#FFFF00'),
  it: () => thirds('#009246', '#FFFFFF', '#CE2B37'),
  pl: () => bands(['#FFFFFF', '#DC143C']),
  uk: () => bands(['#0057B7', '#FFD700']),
  nl: () => bands(['#AE1C28', '#FFFFFF', '#21468B']),
};

// The flag picture's markup: drawn from the constants above only, never from input.
export function flagSvg(code: string): Markup {
  const shape = (flagShapes[code] ?? flagShapes['en']!)();
  return codeMarkup(`<svg class="flag" width="21" height="14" viewBox="0 0 30 20" preserveAspectRatio="none" aria-hidden="true">${shape}</svg>`);
}

export const languageFlags: Readonly<Record<string, Markup>> = Object.fromEntries(
  languageList.map((l) => [l.code, flagSvg(l.code)]),
);
