// The mechanical checks of the 19 other languages: catalogues against the English keys,
// translated guides against the English guide, and the guide pictures of every language.
// Each check takes plain data and answers a list of problems, so the tests can feed it small
// fixtures; `checkTranslations` reads the files of the page's tree and runs them all.
import { spawnSync } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export const LANGUAGES = ['zh', 'hi', 'es', 'fr', 'ar', 'bn', 'pt', 'ru', 'id', 'ur', 'de', 'ja', 'tr', 'ko', 'vi', 'it', 'pl', 'uk', 'nl'];
export const RTL = ['ar', 'ur'];
export const MENUS = ['Files', 'Mark', 'Commands', 'Show', 'Config', 'Help'];

// A translated text with letters must show the language's own script somewhere: a value
// left in Latin letters by mistake is the fault this catches.
export const SCRIPTS = {
  zh: /\p{Script=Han}/u,
  ja: /[\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Han}]/u,
  ko: /\p{Script=Hangul}/u,
  hi: /\p{Script=Devanagari}/u,
  bn: /\p{Script=Bengali}/u,
  ar: /\p{Script=Arabic}/u,
  ur: /\p{Script=Arabic}/u,
  ru: /\p{Script=Cyrillic}/u,
  uk: /\p{Script=Cyrillic}/u,
};

const PLACEHOLDER = /\{[A-Za-z0-9_]+\}/g;
const placeholders = (s) => (s.match(PLACEHOLDER) ?? []).sort().join(',');
const hasLetters = (s) => /\p{L}/u.test(s.replace(PLACEHOLDER, ''));
const show = (s) => JSON.stringify(s.length > 70 ? s.slice(0, 67) + '...' : s);

/** The menu paths ("Files > Tags...") inside an English text: [menu, command] pairs whose
 *  two parts are both catalogue keys; the command is the longest key after the " > ". */
export function menuPaths(text, keys) {
  const out = [];
  for (const menu of MENUS) {
    let at = text.indexOf(`${menu} > `);
    while (at >= 0) {
      const before = at === 0 ? '' : text[at - 1];
      const rest = text.slice(at + menu.length + 3);
      if (!/\p{L}/u.test(before)) {
        let best = null;
        for (let end = rest.length; end > 0; end--) {
          const cmd = rest.slice(0, end);
          if (keys.has(cmd) && !MENUS.includes(cmd)) {
            best = cmd;
            break;
          }
        }
        if (best) out.push([menu, best]);
      }
      at = text.indexOf(`${menu} > `, at + 1);
    }
  }
  return out;
}

/**
 * One catalogue against the English keys.
 * @param {{code: string, en: string[], cat: unknown, keep: unknown, plurals: [string, string][]}} o
 */
export function catalogueProblems({ code, en, cat, keep, plurals = [] }) {
  const problems = [];
  const p = (s) => problems.push(`${code}: ${s}`);
  if (!cat || typeof cat !== 'object' || Array.isArray(cat)) return [`${code}: the catalogue is not an object of texts`];
  const keys = new Set(en);
  const keepMap = keep && typeof keep === 'object' && !Array.isArray(keep) ? keep : {};
  if (keep !== undefined && keepMap !== keep) p('the list of texts kept in English is not an object');
  for (const [text, reason] of Object.entries(keepMap)) {
    if (typeof reason !== 'string' || !reason.trim()) p(`the kept text ${show(text)} gives no reason`);
    if (!keys.has(text)) p(`the kept text ${show(text)} is not an English key`);
  }
  for (const k of Object.keys(cat)) if (!keys.has(k)) p(`unknown key ${show(k)}`);
  const script = SCRIPTS[code];
  for (const k of en) {
    const v = cat[k];
    if (typeof v !== 'string' || !v.trim()) {
      p(`no translation of ${show(k)}`);
      continue;
    }
    if (placeholders(v) !== placeholders(k)) p(`${show(k)} changes its placeholders: ${show(v)}`);
    const kept = Object.prototype.hasOwnProperty.call(keepMap, k);
    if (v === k && hasLetters(k) && !kept) p(`${show(k)} is left in English (list it with a reason in dev/i18n-keep/${code}.json if it stays)`);
    if (script && !kept && hasLetters(v) && !script.test(v)) p(`${show(k)} has no letter of the language's script: ${show(v)}`);
    for (const [menu, command] of menuPaths(k, keys)) {
      const m = cat[menu] || menu;
      const c = cat[command] || command;
      if (!v.includes(`${m} > ${c}`)) p(`${show(k)} names ${menu} > ${command}, but its translation lacks ${show(`${m} > ${c}`)}`);
    }
  }
  for (const [one, many] of plurals) {
    for (const t of [one, many]) {
      const v = cat[t];
      if (typeof v === 'string' && v.trim() && t.includes('{n}') && !v.includes('{n}')) p(`the plural text ${show(t)} loses {n}`);
    }
  }
  return problems;
}

/** The right-to-left marks of the language list as the page declares it (bridge/i18n/i18n.ts). */
export function rtlCodes(i18nSource) {
  const out = [];
  for (const m of i18nSource.matchAll(/\{\s*code:\s*'([a-z]{2})'[^}]*\}/g)) if (/\brtl:\s*true\b/.test(m[0])) out.push(m[1]);
  return out;
}

// --- guides ---------------------------------------------------------------------------

const HEADING = /^(#{1,4})\s+(.*?)(?:\s*\{#([A-Za-z0-9_-]+)\})?\s*$/;
const FIGURE = /^!\[(.*)\]\(([^\s()]+)\)$/;

/** What the comparison needs of one guide: headings, figures, code spans and prose blocks. */
export function guideParts(text) {
  const headings = [];
  const figures = [];
  const code = [];
  const prose = [];
  let fence = null;
  let para = null;
  const flush = () => {
    if (para !== null) prose.push(para);
    para = null;
  };
  for (const raw of text.split(/\r\n|\r|\n/)) {
    const line = raw.trimEnd();
    if (line.startsWith('```')) {
      flush();
      if (fence === null) fence = [];
      else {
        code.push(fence.join('\n'));
        fence = null;
      }
      continue;
    }
    if (fence !== null) {
      fence.push(line);
      continue;
    }
    const t = line.trim();
    const h = HEADING.exec(line);
    const f = FIGURE.exec(t);
    for (const m of t.matchAll(/`([^`]+)`/g)) if (!f) code.push(m[1]);
    if (!t) flush();
    else if (h) {
      flush();
      headings.push(`${h[1].length}:${h[3] ?? ''}`);
    } else if (f) {
      flush();
      figures.push(f[2]);
    } else if (/^(>|[-*] |\d+\.\s)/.test(t)) {
      flush();
      para = t.replace(/^(>\s?|[-*] |\d+\.\s+)/, '');
    } else if (t.startsWith('|') || t === '---') flush();
    else para = para === null ? t : `${para} ${t}`;
  }
  flush();
  return { headings, figures, code, prose };
}

const multiset = (xs) => [...xs].sort().join('\u0000');
// A prose block worth translating: letters left once code spans and link targets are gone.
const wordy = (s) => /\p{L}{2}/u.test(s.replace(/`[^`]*`/g, '').replace(/\]\([^)]*\)/g, ']'));

/** A translated guide against the English one. */
export function guideProblems(code, enText, text) {
  const problems = [];
  const e = guideParts(enText);
  const g = guideParts(text);
  if (e.headings.join() !== g.headings.join()) {
    const i = e.headings.findIndex((h, n) => g.headings[n] !== h);
    problems.push(`guide/${code}.md: the headings differ from the English ones at heading ${i + 1} (${e.headings[i] ?? 'none'} in English, ${g.headings[i] ?? 'none'} here; level:anchor)`);
  }
  if (e.figures.join() !== g.figures.join()) problems.push(`guide/${code}.md: figures ${JSON.stringify(g.figures)}, in English ${JSON.stringify(e.figures)}`);
  if (multiset(e.code) !== multiset(g.code)) {
    const count = (xs) => xs.reduce((m, x) => m.set(x, (m.get(x) ?? 0) + 1), new Map());
    const ec = count(e.code);
    const gc = count(g.code);
    const diff = [...new Set([...ec.keys(), ...gc.keys()])].filter((k) => ec.get(k) !== gc.get(k));
    problems.push(`guide/${code}.md: code spans differ from the English ones: ${diff.slice(0, 5).map((k) => `${show(k)} ${gc.get(k) ?? 0}× (English ${ec.get(k) ?? 0}×)`).join(', ')}`);
  }
  const english = new Set(e.prose.filter(wordy));
  for (const para of g.prose) if (english.has(para)) problems.push(`guide/${code}.md: a paragraph left in English: ${show(para)}`);
  return problems;
}

// --- pictures -------------------------------------------------------------------------

/** Every language's picture folder holds every figure of the English guide, each a WebP
 *  that dwebp decodes, and none a copy of the English picture. */
export function pictureProblems(imgRoot, codes, names, dwebp = '/usr/bin/dwebp') {
  const problems = [];
  if (!existsSync(dwebp)) return [`${dwebp} is missing: install the Debian package webp`];
  const present = [];
  for (const code of ['en', ...codes]) {
    for (const name of names) {
      const file = join(imgRoot, code, `${name}.webp`);
      if (existsSync(file)) present.push({ code, name, file });
      else problems.push(`guide picture ${code}/${name}.webp is missing (ui/dev/guide_pictures.mjs ${code})`);
    }
  }
  // Hundreds of pictures, one decoder run each: run them side by side, since one after
  // another they were most of the lint's time on a busy machine.
  const failed = decodeFailures(dwebp, present.map((p) => p.file));
  for (const { code, name, file } of present) {
    if (failed.has(file)) problems.push(`guide picture ${code}/${name}.webp does not decode: ${failed.get(file)}`);
    if (code !== 'en') {
      const en = join(imgRoot, 'en', `${name}.webp`);
      if (existsSync(en) && readFileSync(en).equals(readFileSync(file))) problems.push(`guide picture ${code}/${name}.webp is a copy of the English one`);
    }
  }
  return problems;
}

// The files the decoder refuses, each with the first line it wrote.
function decodeFailures(dwebp, files) {
  const failed = new Map();
  if (files.length === 0) return failed;
  const script = 'out=$("$0" -quiet "$1" -o /dev/null 2>&1) || printf "%s\\t%s\\0" "$1" "$(printf "%s" "$out" | head -n 1)"';
  const r = spawnSync('xargs', ['-0', '-n', '1', '-P', String(Math.max(2, availableParallelism())), 'sh', '-c', script, dwebp], {
    input: files.join('\0') + '\0',
    encoding: 'utf8',
    maxBuffer: 1 << 24,
  });
  if (r.error) throw r.error;
  for (const rec of r.stdout.split('\0')) {
    if (!rec) continue;
    const tab = rec.indexOf('\t');
    failed.set(rec.slice(0, tab), rec.slice(tab + 1).trim());
  }
  // xargs answers 123 when a command failed: those are the files reported above. Anything
  // else means the decoder did not run for some files, and none may pass unchecked.
  if (r.status !== 0 && r.status !== 123) throw new Error(`decoding the guide pictures failed (xargs ${r.status}): ${r.stderr}`);
  return failed;
}

// --- the page's tree ------------------------------------------------------------------

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

/**
 * All the checks over the page's tree: nothing is demanded while English is the only
 * language; once one catalogue exists all 19 must, with their guides and pictures.
 * @param {string} root the page's folder (ui/)
 * @param {{en: string[], plurals: [string, string][]}} o
 */
export function checkTranslations(root, { en, plurals }) {
  const problems = [];
  let checks = 0;
  const catDir = join(root, 'assets/i18n');
  const present = LANGUAGES.filter((c) => existsSync(join(catDir, `${c}.json`)));
  const guides = LANGUAGES.filter((c) => existsSync(join(root, 'guide', `${c}.md`)));
  checks++;
  const rtl = rtlCodes(readFileSync(join(root, 'bridge/i18n/i18n.ts'), 'utf8')).sort();
  if (rtl.join() !== RTL.join()) problems.push(`languageList marks ${JSON.stringify(rtl)} as right to left, not exactly ${RTL.join(' and ')}`);
  if (!present.length && !guides.length) return { checks, problems, languages: [] };
  for (const code of LANGUAGES) {
    checks++;
    const path = join(catDir, `${code}.json`);
    if (!existsSync(path)) {
      problems.push(`${code}: assets/i18n/${code}.json is missing (every language needs its catalogue once one exists)`);
      continue;
    }
    let cat;
    let keep;
    try {
      cat = readJson(path);
      const kp = join(root, 'dev/i18n-keep', `${code}.json`);
      keep = existsSync(kp) ? readJson(kp) : undefined;
    } catch (err) {
      problems.push(`${code}: ${err.message}`);
      continue;
    }
    problems.push(...catalogueProblems({ code, en, cat, keep, plurals }));
  }
  const enGuide = readFileSync(join(root, 'guide/en.md'), 'utf8');
  for (const code of LANGUAGES) {
    checks++;
    const path = join(root, 'guide', `${code}.md`);
    if (!existsSync(path)) problems.push(`guide/${code}.md is missing`);
    else problems.push(...guideProblems(code, enGuide, readFileSync(path, 'utf8')));
  }
  const names = guideParts(enGuide).figures;
  checks += names.length * (LANGUAGES.length + 1);
  problems.push(...pictureProblems(join(root, 'assets/static/guide/img'), LANGUAGES, names));
  return { checks, problems, languages: present };
}
