import { afterEach, describe, expect, it } from 'vitest';
import { readdirSync } from 'node:fs';
import {
  catalogueCodes,
  currentLanguage,
  detectLanguage,
  initLanguage,
  languageFlags,
  languageInfo,
  languageList,
  restoreCatalogues,
  setCatalogue,
  setLanguage,
  translate,
  translatePlural,
  Translator,
} from '../../bridge/i18n/i18n';
import { formatBytes, formatCount, formatDate, formatRate, formatSize, parseDateText, shownPath } from '../../bridge/kit/format';
import { Settings } from '../../bridge/settings/settings';
import { MemoryStore } from './fake';

// Settings over one store of their own, kept for the test's life.
const storeOf = (m: MemoryStore) => new Settings(() => m);

afterEach(() => {
  restoreCatalogues();
  initLanguage('en');
});

describe('choosing the language', () => {
  const cases: { stored: unknown; prefs: string[]; expect: string }[] = [
    { stored: 'de', prefs: ['fr'], expect: 'de' },
    { stored: 'xx', prefs: ['fr-CA', 'de'], expect: 'fr' },
    { stored: '', prefs: ['pt-BR'], expect: 'pt' },
    { stored: 7, prefs: ['zh-TW'], expect: 'zh' },
    { stored: undefined, prefs: ['sv', 'nb'], expect: 'en' },
    { stored: undefined, prefs: [], expect: 'en' },
  ];
  for (const c of cases)
    it(`stored ${JSON.stringify(c.stored)}, browser ${c.prefs.join(',')}`, () => {
      const settings = storeOf(new MemoryStore());
      if (c.stored !== undefined) settings.write('lang', c.stored);
      const texts = new Translator(settings, () => ({ languages: c.prefs, language: c.prefs[0] }));
      expect(texts.init()).toBe(c.expect);
      expect(texts.language()).toBe(c.expect);
    });

  it('detectLanguage copes with broken preferences', () => {
    expect(detectLanguage(undefined)).toBe('en');
    expect(detectLanguage({ language: 'uk-UA' })).toBe('uk');
  });
});

describe('two translators side by side', () => {
  it('each keeps its own language, catalogues and direction; the page keeps English', () => {
    const de = new Translator(storeOf(new MemoryStore()));
    const ar = new Translator(storeOf(new MemoryStore()));
    de.setCatalogue('de', { 'Copy {name}': '{name} kopieren' });
    ar.setCatalogue('ar', { 'Copy {name}': 'انسخ {name}' });
    de.init('de');
    ar.init('ar');
    expect(de.translate('Copy {name}', { name: 'a.txt' })).toBe('a.txt kopieren');
    expect(ar.translate('Copy {name}', { name: 'a.txt' })).toBe('انسخ \u2068a.txt\u2069');
    // A catalogue handed to one is not seen by the other, even in the same language.
    ar.init('de');
    expect(ar.translate('Copy {name}', { name: 'a.txt' })).toBe('Copy a.txt');
    expect(ar.plural('{n} file', '{n} files', 2)).toBe('2 files');
    de.forgetCatalogues();
    expect(de.translate('Copy {name}', { name: 'b' })).toBe('Copy b');
    expect([currentLanguage(), translate('Copy {name}', { name: 'c' })]).toEqual(['en', 'Copy c']);
  });
});

describe('the bundled catalogues', () => {
  it('the page carries every catalogue of assets/i18n except the English key list', () => {
    const onDisk = readdirSync(new URL('../../assets/i18n', import.meta.url).pathname)
      .filter((n) => /^[a-z]{2}\.json$/.test(n) && n !== 'en.json')
      .map((n) => n.slice(0, 2))
      .sort();
    expect(catalogueCodes()).toEqual(onDisk);
  });
});

describe('translate', () => {
  it('looks texts up and fills named parameters', () => {
    setCatalogue('de', { '{n} files': '{n} Dateien', Empty: '' });
    initLanguage('de');
    expect(translate('{n} files', { n: 3 })).toBe('3 Dateien');
    expect(translate('Not a key {name}', { name: 'x' })).toBe('Not a key x');
    expect(translate('Empty')).toBe('Empty');
    expect(translate('{n} items', { count: 3 })).toBe('{n} items');
    expect(translate('{n} items')).toBe('{n} items');
    expect(translate('{a}{a}', { a: '{a}' })).toBe('{a}{a}');
  });

  // A Latin name inside a right-to-left sentence would otherwise drag the words next to it
  // into its own direction; only the filled values are wrapped, never the sentence.
  const FSI = '\u2068';
  const PDI = '\u2069';
  it.each([
    ['ar', 'Copy {name} to {loc}', 'انسخ {name} إلى {loc}', { name: 'report v2.txt', loc: 'C:/home/a b' }, `انسخ ${FSI}report v2.txt${PDI} إلى ${FSI}C:/home/a b${PDI}`],
    ['ur', '{n} files', '{n} فائلیں', { n: 12 }, `${FSI}12${PDI} فائلیں`],
    ['ar', 'Not a key {name}', null, { name: 'x.txt' }, `Not a key ${FSI}x.txt${PDI}`],
    ['ar', 'Keep {other} as it is', 'أبقِ {other} كما هو', { name: 'x' }, 'أبقِ {other} كما هو'],
    ['de', 'Copy {name} to {loc}', '{name} nach {loc} kopieren', { name: 'a.txt', loc: '/tmp' }, 'a.txt nach /tmp kopieren'],
  ])('in %s, %j with its values', (code, key, value, params, want) => {
    setCatalogue(code, value === null ? {} : { [key]: value });
    initLanguage(code);
    expect(translate(key, params)).toBe(want);
  });

  it('right to left: plural counts are isolated too, and a text without params stays untouched', () => {
    setCatalogue('ar', { '{n} file': 'ملف واحد', '{n} files': '{n} ملفات' });
    initLanguage('ar');
    expect(translatePlural('{n} file', '{n} files', 5)).toBe(`${FSI}5${PDI} ملفات`);
    expect(translatePlural('{n} file', '{n} files', 1)).toBe('ملف واحد');
    expect(translate('{n} files')).toBe('{n} ملفات');
  });

  // Right to left, "4.88 KB" would be drawn "KB 4.88" and "5 000" as "000 5".
  it.each<[string, string, () => string, string]>([
    ['ar', 'a size', () => formatSize(5000), `${FSI}4.88 KB${PDI}`],
    ['ur', 'a size under 1 KiB', () => formatSize(300), `${FSI}300 B${PDI}`],
    ['ar', 'a speed with its "/s"', () => formatRate(1_572_864), `${FSI}1.50 MB/s${PDI}`],
    ['ar', 'a grouped count', () => formatCount(5000), `${FSI}5 000${PDI}`],
    ['ar', 'an exact size', () => formatBytes(5000), `${FSI}5 000 B${PDI}`],
    ['ar', 'a size for a form field', () => formatSize(5000, false), '4.88 KB'],
    ['ar', 'a size filled into a sentence, isolated once', () => translate('{size} marked', { size: formatSize(5000) }), `${FSI}4.88 KB${PDI} محدد`],
    ['ar', 'two values side by side in one placeholder', () => translate('{size} marked', { size: `${formatSize(1)}, ${formatSize(2)}` }), `${FSI}${FSI}1 B${PDI}, ${FSI}2 B${PDI}${PDI} محدد`],
    ['ar', 'a date and time', () => formatDate(new Date(2026, 11, 16, 16, 8).getTime()), `${FSI}2026-12-16  16:08${PDI}`],
    ['ur', 'a path with its slashes', () => shownPath('/home/ann/notes.txt'), `${FSI}/home/ann/notes.txt${PDI}`],
    ['ar', 'a shown date typed back', () => String(parseDateText(formatDate(new Date(2026, 11, 16, 16, 8).getTime()))), String(new Date(2026, 11, 16, 16, 8).getTime())],
    ['de', 'left to right, plain', () => `${formatSize(5000)} ${formatRate(1024)} ${formatBytes(5000)} ${formatDate(new Date(2026, 11, 16, 16, 8).getTime())} ${shownPath('/a/b')}`, '4.88 KB 1.00 KB/s 5 000 B 2026-12-16  16:08 /a/b'],
  ])('in %s, %s reads as one run', (code, _what, make, want) => {
    setCatalogue(code, { '{size} marked': '{size} محدد' });
    initLanguage(code);
    expect(make()).toBe(want);
  });

  it.each([
    [0, '0 files'],
    [1, '1 file'],
    [2, '2 files'],
    [1.5, '1.5 files'],
  ])('translatePlural with %d', (n, s) => expect(translatePlural('{n} file', '{n} files', n)).toBe(s));

  it('setLanguage stores and reloads, unless the language is already current', () => {
    const settings = storeOf(new MemoryStore());
    const texts = new Translator(settings);
    texts.init('en');
    let reloads = 0;
    texts.setLanguage('en', () => reloads++);
    expect(reloads).toBe(0);
    texts.setLanguage('ar', () => reloads++);
    expect(reloads).toBe(1);
    expect(settings.read('lang', '')).toBe('ar');
    expect(texts.language()).toBe('en');
    // The page's own language and store are not the ones changed.
    initLanguage('en');
    setLanguage('en', () => reloads++);
    expect([reloads, currentLanguage()]).toEqual([1, 'en']);
  });

  it('language records', () => {
    expect(languageList.map((l) => l.code).join(' ')).toBe(
      'en zh hi es fr ar bn pt ru id ur de ja tr ko vi it pl uk nl',
    );
    expect(languageList.filter((l) => l.rtl).map((l) => l.code)).toEqual(['ar', 'ur']);
    expect(languageInfo('xx').code).toBe('en');
    expect(languageInfo('ja').native).toBe('日本語');
    for (const l of languageList) expect(languageFlags[l.code]!.html).toMatch(/^<svg class="flag" width="21" height="14" viewBox="0 0 30 20"/);
    expect(languageFlags['vi']!.html).toContain('<polygon points="15.00,4.40');
  });
});
