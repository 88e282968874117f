// The page lint's checks of the other languages, fed small fixtures that each carry one fault.
import { afterAll, describe, expect, it } from 'vitest';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import i18nSource from '../../bridge/i18n/i18n.ts?raw';
import enGuide from '../../guide/en.md?raw';
import {
  LANGUAGES,
  catalogueProblems,
  checkTranslations,
  guideParts,
  guideProblems,
  menuPaths,
  pictureProblems,
  rtlCodes,
} from '../../dev/i18n_check.mjs';
import { COUNTS, pluralPairs, reviewText } from '../../dev/i18n_review.mjs';

const EN = [
  'Files',
  'Tags...',
  'Copy {name} to {loc}',
  'No tags yet. Mark some files and use Files > Tags...',
  'Ctrl+S',
  '{n} file',
  '{n} files',
  '{n} %',
  'Quorvantile',
];
const PLURALS: [string, string][] = [['{n} file', '{n} files']];
const RU: Record<string, string> = {
  Files: 'Файлы',
  'Tags...': 'Метки...',
  'Copy {name} to {loc}': 'Копировать {name} в {loc}',
  'No tags yet. Mark some files and use Files > Tags...': 'Меток пока нет. Отметьте файлы и выберите Файлы > Метки...',
  'Ctrl+S': 'Ctrl+S',
  '{n} file': '{n} файл',
  '{n} files': '{n} файлов',
  '{n} %': '{n} %',
  Quorvantile: 'Quorvantile',
};
const KEEP = { 'Ctrl+S': 'a key name', Quorvantile: 'the product name' };

describe('a catalogue against the English keys', () => {
  const ru = (change: Record<string, string | undefined>) => {
    const c: Record<string, string | undefined> = { ...RU, ...change };
    for (const k of Object.keys(change)) if (change[k] === undefined) delete c[k];
    return c;
  };
  it('a complete Russian catalogue passes, a key without letters may equal English', () => {
    expect(catalogueProblems({ code: 'ru', en: EN, cat: RU, keep: KEEP, plurals: PLURALS })).toEqual([]);
  });

  it.each<[string, string, unknown, unknown, RegExp]>([
    ['a missing key', 'ru', ru({ 'Tags...': undefined }), KEEP, /no translation of "Tags\.\.\."/],
    ['an empty value', 'ru', ru({ Files: ' ' }), KEEP, /no translation of "Files"/],
    ['an unknown key', 'ru', { ...RU, Gone: 'Нет' }, KEEP, /unknown key "Gone"/],
    ['a lost placeholder', 'ru', ru({ 'Copy {name} to {loc}': 'Копировать {name}' }), KEEP, /changes its placeholders/],
    ['a renamed placeholder', 'ru', ru({ 'Copy {name} to {loc}': 'Копировать {имя} в {loc}' }), KEEP, /changes its placeholders/],
    ['a text left in English', 'ru', ru({ Files: 'Files' }), KEEP, /"Files" is left in English/],
    ['a key name kept without its list entry', 'ru', RU, { Quorvantile: 'the product name' }, /"Ctrl\+S" is left in English/],
    ['a kept text without a reason', 'ru', RU, { ...KEEP, 'Ctrl+S': '' }, /gives no reason/],
    ['a kept text that is no key', 'ru', RU, { ...KEEP, Elsewhere: 'old' }, /"Elsewhere" is not an English key/],
    ['Latin letters in Russian', 'ru', ru({ 'Tags...': 'Tegi...' }), KEEP, /"Tags\.\.\." has no letter of the language's script/],
    ['Han only in Korean', 'ko', Object.fromEntries(EN.map((k) => [k, k.includes('{') ? k.replace(/[A-Za-z. ]+/g, '') + ' 標籤' : '標籤'])), {}, /has no letter of the language's script/],
    ['a menu path in other words than the menu', 'ru', ru({ 'No tags yet. Mark some files and use Files > Tags...': 'Меток нет. Выберите Файл > Теги...' }), KEEP, /names Files > Tags\.\.\., but its translation lacks "Файлы > Метки\.\.\."/],
    ['a plural text that drops its count', 'ru', ru({ '{n} files': 'несколько файлов' }), KEEP, /the plural text "\{n\} files" loses \{n\}/],
    ['no object at all', 'ru', ['Files'], KEEP, /not an object/],
  ])('finds %s', (_, code, cat, keep, problem) => {
    expect(catalogueProblems({ code, en: EN, cat, keep, plurals: PLURALS }).join('\n')).toMatch(problem);
  });

  it.each<[string, Record<string, string>, boolean]>([
    ['ja in Katakana only', { Files: 'ファイル' }, true],
    ['ja in Hiragana only', { Files: 'ふぁいる' }, true],
    ['zh in Han', { Files: '文件' }, true],
    ['zh in Latin', { Files: 'Wenjian' }, false],
    ['hi in Bengali letters', { Files: 'ফাইল' }, false],
    ['bn in Bengali letters', { Files: 'ফাইল' }, true],
    ['ur in Arabic letters', { Files: 'فائلیں' }, true],
    ['uk in Cyrillic', { Files: 'Файли' }, true],
    ['de in Latin (no script rule)', { Files: 'Dateien' }, true],
  ])('the script rule: %s', (name, cat, ok) => {
    const code = name.slice(0, 2);
    const problems = catalogueProblems({ code, en: ['Files'], cat, keep: {} });
    expect(problems.length === 0).toBe(ok);
  });
});

describe('menu paths inside English texts', () => {
  const keys = new Set(['Files', 'Config', 'Tags...', 'Tags', 'Edit keyboard shortcuts', 'Refresh the panels']);
  it.each<[string, [string, string][]]>([
    ['Use Files > Tags...', [['Files', 'Tags...']]],
    ['Shortcuts can be changed in Config > Edit keyboard shortcuts.', [['Config', 'Edit keyboard shortcuts']]],
    ['(Config > Refresh the panels) and Files > Tags', [['Files', 'Tags'], ['Config', 'Refresh the panels']]],
    ['Names cannot contain \\ / : * ? " < > |', []],
    ['Profiles > Tags', []],
    ['Config > Something unknown', []],
  ])('%j', (text, want) => {
    expect(menuPaths(text, keys)).toEqual(want);
  });
});

describe('a translated guide against the English one', () => {
  const EN_MD = [
    '# User guide',
    '',
    'Press `F5` to copy; see [keys](#keys).',
    '',
    '![The main window](main)',
    '',
    '## Copy {#copy}',
    '',
    '- Marked files go to the other panel with `F5`.',
    '- `F6` moves them.',
    '',
    '### When a file exists',
    '',
    '> Nothing is overwritten without asking.',
    '',
    '![The question](conflict)',
    '',
    '| Keys | What |',
    '|---|---|',
    '| `F5` | Copy |',
    '',
    '```',
    'cd /tmp',
    '```',
  ].join('\n');
  const DE_MD = EN_MD.replace('Press `F5` to copy; see [keys](#keys).', 'Mit `F5` kopieren; siehe [Tasten](#keys).')
    .replace('# User guide', '# Benutzerhandbuch')
    .replace('## Copy', '## Kopieren')
    .replace('Marked files go to the other panel with `F5`.', 'Markierte Dateien gehen mit `F5` ins andere Feld.')
    .replace('- `F6` moves them.', '- `F6` verschiebt sie.')
    .replace('### When a file exists', '### Wenn eine Datei existiert')
    .replace('Nothing is overwritten without asking.', 'Nichts wird ohne Frage überschrieben.')
    .replace('| Copy |', '| Kopieren |');

  it('a faithful translation passes; the English guide keeps its parts', () => {
    expect(guideProblems('de', EN_MD, DE_MD)).toEqual([]);
    const p = guideParts(enGuide);
    expect(p.figures).toHaveLength(15);
    expect(p.headings[0]).toBe('1:');
    expect(p.headings).toContain('2:notes');
    expect(guideProblems('en', enGuide, enGuide).filter((x) => !/left in English/.test(x))).toEqual([]);
  });

  it.each<[string, string, RegExp]>([
    ['an anchor changed', DE_MD.replace('{#copy}', '{#kopieren}'), /headings differ .* at heading 2 \(2:copy in English, 2:kopieren here/],
    ['a heading level changed', DE_MD.replace('### Wenn', '#### Wenn'), /headings differ .* at heading 3/],
    ['a heading dropped', DE_MD.replace('### Wenn eine Datei existiert', 'Wenn eine Datei existiert'), /headings differ/],
    ['figures swapped', DE_MD.replace('(main)', '(x)').replace('(conflict)', '(main)').replace('(x)', '(conflict)'), /figures \["conflict","main"\]/],
    ['a code span translated', DE_MD.replace('`F6` verschiebt', '`Umschalt+F6` verschiebt'), /code spans differ.*"F6" 0× \(English 1×\)/],
    ['a code span dropped from a table', DE_MD.replace('| `F5` | Kopieren |', '| F5 | Kopieren |'), /"F5" 2× \(English 3×\)/],
    ['a code block changed', DE_MD.replace('cd /tmp', 'cd /tmp2'), /code spans differ/],
    ['a paragraph left in English', DE_MD.replace('Mit `F5` kopieren; siehe [Tasten](#keys).', 'Press `F5` to copy; see [keys](#keys).'), /a paragraph left in English: "Press/],
    ['a list item left in English', DE_MD.replace('Markierte Dateien gehen mit `F5` ins andere Feld.', 'Marked files go to the other panel with `F5`.'), /left in English: "Marked files/],
    ['a note left in English', DE_MD.replace('Nichts wird ohne Frage überschrieben.', 'Nothing is overwritten without asking.'), /left in English: "Nothing/],
  ])('finds %s', (_, text, problem) => {
    expect(guideProblems('de', EN_MD, text).join('\n')).toMatch(problem);
  });

  it('a list item that is only a key name may stay as it is', () => {
    const en = '# T\n\nIntro text.\n\n- `F5`\n';
    expect(guideProblems('de', en, '# T\n\nEinleitung.\n\n- `F5`\n')).toEqual([]);
  });
});

describe('the right-to-left marks of the language list', () => {
  it('the page marks exactly ar and ur', () => {
    expect(rtlCodes(i18nSource)).toEqual(['ar', 'ur']);
  });
  it('a missing or an extra mark is seen', () => {
    expect(rtlCodes(i18nSource.replace("native: 'اردو', rtl: true", "native: 'اردو'"))).toEqual(['ar']);
    expect(rtlCodes(i18nSource.replace("native: 'Deutsch'", "native: 'Deutsch', rtl: true"))).toEqual(['ar', 'ur', 'de']);
  });
});

// Fixture trees of the page's folders with real WebP files made by cwebp.
const tmp = mkdtempSync(join(tmpdir(), 'qv-i18n-'));
afterAll(() => rmSync(tmp, { recursive: true, force: true }));
let serial = 0;
const made = new Map<number, Uint8Array>();
function webp(path: string, seed: number): void {
  const bytes = made.get(seed);
  if (bytes) return writeFileSync(path, bytes);
  const ppm = `${path}.ppm`;
  const head = new TextEncoder().encode('P6\n4 4\n255\n');
  const px = new Uint8Array(48).map((_, i) => (i * 37 + seed * 101) & 255);
  const b = new Uint8Array(head.length + px.length);
  b.set(head);
  b.set(px, head.length);
  writeFileSync(ppm, b);
  const r = spawnSync('/usr/bin/cwebp', ['-quiet', '-lossless', ppm, '-o', path]);
  rmSync(ppm, { force: true });
  if (r.status !== 0) throw new Error('cwebp failed: install the Debian package webp');
  made.set(seed, readFileSync(path));
}

// Each case writes and decodes pictures with cwebp and dwebp: slow beside the other test files.
describe('the guide pictures', { timeout: 60_000 }, () => {
  const names = ['main', 'menu'];
  const tree = () => {
    const root = join(tmp, `img${serial++}`);
    for (const code of ['en', 'de']) {
      mkdirSync(join(root, code), { recursive: true });
      names.forEach((n, i) => webp(join(root, code, `${n}.webp`), i + (code === 'en' ? 0 : 10)));
    }
    return root;
  };
  it('real, distinct pictures pass', () => {
    expect(pictureProblems(tree(), ['de'], names)).toEqual([]);
  });
  it.each<[string, (root: string) => void, RegExp]>([
    ['a missing picture', (r) => rmSync(join(r, 'de/menu.webp')), /de\/menu\.webp is missing/],
    ['a picture that does not decode', (r) => writeFileSync(join(r, 'de/menu.webp'), 'RIFF\x10\x00\x00\x00WEBPVP8 junk'), /de\/menu\.webp does not decode/],
    ['a copy of the English picture', (r) => webp(join(r, 'de/main.webp'), 0), /de\/main\.webp is a copy of the English one/],
    ['a missing English picture', (r) => rmSync(join(r, 'en/main.webp')), /en\/main\.webp is missing/],
  ])('finds %s', (_, spoil, problem) => {
    const root = tree();
    spoil(root);
    expect(pictureProblems(root, ['de'], names).join('\n')).toMatch(problem);
  });
});

describe('the page tree as a whole', () => {
  const page = (catalogues: string[]) => {
    const root = join(tmp, `page${serial++}`);
    for (const d of ['assets/i18n', 'guide', 'bridge/i18n', 'assets/static/guide/img/en']) mkdirSync(join(root, d), { recursive: true });
    writeFileSync(join(root, 'bridge/i18n/i18n.ts'), i18nSource);
    writeFileSync(join(root, 'guide/en.md'), '# T\n\nIntro.\n\n![M](main)\n');
    webp(join(root, 'assets/static/guide/img/en/main.webp'), 1);
    for (const c of catalogues) writeFileSync(join(root, 'assets/i18n', `${c}.json`), JSON.stringify({ Files: 'Файлы' }));
    return root;
  };
  it('English alone asks nothing of the other languages', () => {
    expect(checkTranslations(page([]), { en: ['Files'], plurals: [] }).problems).toEqual([]);
  });
  it('one catalogue makes all 19 languages due, with their guides and pictures', () => {
    const t = checkTranslations(page(['ru']), { en: ['Files'], plurals: [] });
    const text = t.problems.join('\n');
    expect(t.languages).toEqual(['ru']);
    for (const c of LANGUAGES.filter((x) => x !== 'ru')) expect(text).toContain(`${c}: assets/i18n/${c}.json is missing`);
    expect(text).not.toContain('ru: assets/i18n/ru.json is missing');
    for (const c of LANGUAGES) expect(text).toContain(`guide/${c}.md is missing`);
    expect(text).toContain('guide picture uk/main.webp is missing');
    expect(text).not.toContain('en/main.webp');
  });
});

describe('the review file of counted texts', () => {
  it('shows each pair at the seven counts by the English rule, English first, missing entries in English', () => {
    const text = reviewText([['{n} file', '{n} files'], ['One folder', '{n} folders']], {
      uk: { '{n} file': '{n} файл', '{n} files': '{n} файлів', 'One folder': 'Одна тека' },
      ru: { '{n} file': '{n} файл', '{n} files': '{n} файла(ов)' },
    });
    const block = (code: string) => text.split(`== ${code}\n`)[1]!.split('\n==')[0]!.trim().split('\n');
    expect(COUNTS).toEqual([0, 1, 2, 5, 11, 21, 22]);
    expect(text.indexOf('== en')).toBeLessThan(text.indexOf('== ru'));
    expect(text.indexOf('== ru')).toBeLessThan(text.indexOf('== uk'));
    const uk = block('uk');
    const at = uk.indexOf('{n} file / {n} files');
    expect(uk.slice(at, at + 8)).toEqual([
      '{n} file / {n} files',
      '   0  0 файлів',
      '   1  1 файл',
      '   2  2 файлів',
      '   5  5 файлів',
      '  11  11 файлів',
      '  21  21 файлів',
      '  22  22 файлів',
    ]);
    expect(block('uk')).toContain('   1  Одна тека');
    expect(block('uk')).toContain('  21  21 folders');
    expect(block('en')).toContain('   1  One folder');
  });
  it('the page has plural pairs, each with {n} in its plural text', () => {
    const pairs = pluralPairs();
    expect(pairs.length).toBeGreaterThan(10);
    for (const [, many] of pairs) expect(many).toContain('{n}');
    // It reads every source file of the page: beside the other test files that takes a while.
  }, 60_000);
});
