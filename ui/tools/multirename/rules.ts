// The multi-rename tool without the DOM: masks and their tokens, search and replace, case,
// the new names and their checks, and the two-phase run through temporary names.
import { translate } from '../../bridge/i18n/i18n';
import { validName, usesWindowsNames } from '../../bridge/kit/names';
import type { Path, Vfs } from '../../vfs/vfs';

export type CaseMode = 'unchanged' | 'lower' | 'upper' | 'first' | 'words';

export interface RenameSettings {
  mask: string;
  extMask: string;
  search: string;
  replace: string;
  caseSensitive: boolean;
  once: boolean;
  inExt: boolean;
  regex: boolean;
  caseMode: CaseMode;
  start: number;
  step: number;
  digits: number;
}

export const RENAME_DEFAULTS: Readonly<RenameSettings> = {
  mask: '[N]',
  extMask: '[E]',
  search: '',
  replace: '',
  caseSensitive: false,
  once: false,
  inExt: false,
  regex: false,
  caseMode: 'unchanged',
  start: 1,
  step: 1,
  digits: 1,
};

export interface RenameEntry {
  name: string;
  isDir: boolean;
  size: number;
  mtime: number;
}

export interface Pair {
  from: string;
  to: string;
  error: string | null;
}

/** Name part and extension: a folder, or a file without a dot after its first character, has none. */
export function nameParts(name: string, isDir: boolean): { name: string; ext: string } {
  const dot = name.lastIndexOf('.');
  if (isDir || dot <= 0) return { name, ext: '' };
  return { name: name.slice(0, dot), ext: name.slice(dot + 1) };
}

/** Characters of a text by a range: p,k  p-q  p-  -k  p; anything else gives nothing. */
export function sliceRange(text: string, range: string): string {
  const chars = [...text];
  const n = chars.length;
  const pos = (p: number) => (p < 0 ? n + p + 1 : p);
  const from = (p: number) => Math.max(0, pos(p) - 1);
  let m: RegExpExecArray | null;
  if ((m = /^(-?\d+),(\d+)$/.exec(range))) {
    const a = from(Number(m[1]));
    return chars.slice(a, a + Number(m[2])).join('');
  }
  if ((m = /^(-?\d+)-(-?\d+)$/.exec(range))) return chars.slice(from(Number(m[1])), Math.max(0, pos(Number(m[2])))).join('');
  if ((m = /^(-?\d+)-$/.exec(range))) return chars.slice(from(Number(m[1]))).join('');
  if ((m = /^-(\d+)$/.exec(range))) return Number(m[1]) === 0 ? '' : chars.slice(-Number(m[1])).join('');
  if ((m = /^(\d+)$/.exec(range))) {
    const p = Number(m[1]);
    return p >= 1 && p <= n ? chars[p - 1]! : p === 0 && n ? chars[0]! : '';
  }
  return '';
}

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

function counter(start: number, step: number, digits: number, index: number): string {
  return String(start + index * step).padStart(Math.max(1, digits), '0');
}

/** A mask with its tokens put in; unknown tokens and ill-formed counters stay as written. */
export function expandMask(mask: string, e: RenameEntry, index: number, s: RenameSettings, parent: string, now = Date.now()): string {
  const parts = nameParts(e.name, e.isDir);
  const d = new Date(e.mtime || now);
  let out = '';
  for (let i = 0; i < mask.length; ) {
    if (mask.startsWith('[[', i)) {
      out += '[';
      i += 2;
      continue;
    }
    if (mask.startsWith(']]', i)) {
      out += ']';
      i += 2;
      continue;
    }
    const m = mask[i] === '[' ? /^\[([A-Za-z])([^\]]*)\]/.exec(mask.slice(i)) : null;
    if (!m) {
      out += mask[i];
      i++;
      continue;
    }
    const [whole, letter, rest] = m as unknown as [string, string, string];
    i += whole.length;
    const token = (): string | null => {
      switch (letter) {
        case 'N':
          return rest ? sliceRange(parts.name, rest) : parts.name;
        case 'E':
          return rest ? sliceRange(parts.ext, rest) : parts.ext;
        case 'C': {
          const c = /^(\d+)?(?:\+(-?\d+))?(?::(\d+))?$/.exec(rest);
          if (!c) return null;
          return counter(c[1] !== undefined ? Number(c[1]) : s.start, c[2] !== undefined ? Number(c[2]) : s.step, c[3] !== undefined ? Number(c[3]) : s.digits, index);
        }
        case 'P':
          return rest ? null : parent;
      }
      if (rest) return null;
      switch (letter) {
        case 'Y':
          return String(d.getFullYear());
        case 'y':
          return pad2(d.getFullYear() % 100);
        case 'M':
          return pad2(d.getMonth() + 1);
        case 'D':
          return pad2(d.getDate());
        case 'h':
          return pad2(d.getHours());
        case 'n':
          return pad2(d.getMinutes());
        case 's':
          return pad2(d.getSeconds());
      }
      return null;
    };
    const t = token();
    out += t ?? whole;
  }
  return out;
}

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** The expression's error, or null when it compiles (or RegEx is off). */
export function regexError(s: RenameSettings): string | null {
  if (!s.regex || !s.search) return null;
  try {
    new RegExp(s.search);
    return null;
  } catch (e) {
    return e instanceof Error ? e.message : String(e);
  }
}

export function searchReplace(text: string, s: RenameSettings): string {
  if (!s.search) return text;
  const flags = (s.caseSensitive ? '' : 'i') + (s.once ? '' : 'g') + 'u';
  if (s.regex) {
    try {
      return text.replace(new RegExp(s.search, flags), s.replace);
    } catch {
      return text;
    }
  }
  if (/[*?]/.test(s.search)) {
    const src = [...s.search];
    let re = '';
    src.forEach((c, i) => {
      if (c === '*') re += i === src.length - 1 ? '(.*)' : '(.*?)';
      else if (c === '?') re += '(.)';
      else re += escapeRe(c);
    });
    return text.replace(new RegExp(re, flags), (...m: unknown[]) => {
      const groups = m.slice(1, -2) as string[];
      let g = 0;
      return s.replace.replace(/[*?]/g, () => groups[g++] ?? '');
    });
  }
  const terms = s.search.split('|').filter((t) => t !== '');
  if (!terms.length) return text;
  const reps = s.replace.split('|');
  const re = new RegExp(terms.map(escapeRe).join('|'), flags);
  const same = (a: string, b: string) => (s.caseSensitive ? a === b : a.toLocaleLowerCase() === b.toLocaleLowerCase());
  return text.replace(re, (hit) => {
    if (reps.length !== terms.length) return s.replace;
    const at = terms.findIndex((t) => same(t, hit));
    return at >= 0 ? reps[at]! : s.replace;
  });
}

export function changeCase(text: string, mode: CaseMode): string {
  switch (mode) {
    case 'lower':
      return text.toLocaleLowerCase();
    case 'upper':
      return text.toLocaleUpperCase();
    case 'first': {
      const [c = '', ...rest] = [...text];
      return c.toLocaleUpperCase() + rest.join('').toLocaleLowerCase();
    }
    case 'words': {
      let prevBreak = true;
      let out = '';
      for (const c of text.toLocaleLowerCase()) {
        out += prevBreak ? c.toLocaleUpperCase() : c;
        prevBreak = /[\s_\-.([{]/u.test(c);
      }
      return out;
    }
    default:
      return text;
  }
}

export function buildNewName(e: RenameEntry, index: number, s: RenameSettings, parent: string, now = Date.now()): string {
  const slash = e.name.lastIndexOf('/');
  if (slash >= 0) {
    const prefix = e.name.slice(0, slash);
    const folder = prefix.slice(prefix.lastIndexOf('/') + 1);
    return `${prefix}/${buildNewName({ ...e, name: e.name.slice(slash + 1) }, index, s, folder, now)}`;
  }
  let name = expandMask(s.mask, e, index, s, parent, now);
  let ext = e.isDir ? '' : expandMask(s.extMask, e, index, s, parent, now);
  if (s.inExt) {
    const joined = searchReplace(ext ? `${name}.${ext}` : name, s);
    if (ext) {
      const p = nameParts(joined, false);
      name = p.name;
      ext = p.ext;
    } else name = joined;
  } else name = searchReplace(name, s);
  if (s.caseMode === 'lower' || s.caseMode === 'upper') ext = changeCase(ext, s.caseMode);
  name = changeCase(name, s.caseMode);
  return (ext ? `${name}.${ext}` : name).trim();
}

const lower = (s: string) => s.toLocaleLowerCase();
const prefixOf = (n: string) => n.slice(0, n.lastIndexOf('/') + 1);

/** Each pair with the first rule it breaks, or none. */
export function checkNames(
  entries: readonly RenameEntry[],
  s: RenameSettings,
  allNames: readonly string[],
  parent: string,
  windowsRules: boolean = usesWindowsNames(),
  now = Date.now(),
): Pair[] {
  const pairs = entries.map((e, i) => ({ from: e.name, to: buildNewName(e, i, s, parent, now) }));
  return checkPairs(pairs, allNames, windowsRules);
}

/** The rules of new names for given pairs (also used for undo, with the pairs reversed). */
export function checkPairs(pairs: readonly { from: string; to: string }[], allNames: readonly string[], windowsRules: boolean = usesWindowsNames()): Pair[] {
  const moving = new Set(pairs.map((p) => lower(p.from)));
  const counts = new Map<string, number>();
  for (const p of pairs) counts.set(lower(p.to), (counts.get(lower(p.to)) ?? 0) + 1);
  const staying = new Set(allNames.filter((n) => !moving.has(lower(n))).map(lower));
  return pairs.map((p) => {
    let error: string | null = null;
    const pre = prefixOf(p.from);
    if (!p.to.startsWith(pre) || p.to.slice(pre.length).includes('/')) error = translate('Invalid name.');
    else error = validName(p.to.slice(pre.length), windowsRules);
    if (!error && (counts.get(lower(p.to)) ?? 0) > 1) error = translate('Two files would get this name.');
    if (!error && staying.has(lower(p.to))) error = translate('Another file already has this name.');
    return { from: p.from, to: p.to, error };
  });
}

export interface RunProgress {
  file: string;
  done: number;
  total: number;
}

/**
 * Renames in two phases through temporary names, so that swaps and cycles work. Nothing is
 * ever overwritten: a temporary name is taken only when free; a target that appeared since
 * the check sends the entry back to its old name; an entry that cannot go back keeps its
 * temporary name, and the error names it.
 */
export async function runRename(
  vfs: Vfs,
  folder: Path,
  pairs: readonly { from: string; to: string }[],
  o: { cancelled?: () => boolean; progress?: (p: RunProgress) => void; stamp?: string } = {},
): Promise<{ done: number; errors: string[]; renamed: { from: string; to: string }[] }> {
  const stamp = o.stamp ?? Date.now().toString(36);
  const at = (n: string) => [...folder, ...n.split('/')];
  const errors: string[] = [];
  const renamed: { from: string; to: string }[] = [];
  const moved: { from: string; to: string; tmp: string }[] = [];
  const total = pairs.length * 2;
  const failText = (e: unknown) => (e instanceof Error ? e.message : String(e));
  for (const [i, p] of pairs.entries()) {
    if (o.cancelled?.()) break;
    o.progress?.({ file: p.from, done: i, total });
    let tmp = `${prefixOf(p.from)}.tb-ren-${stamp}-${i}`;
    for (let k = 1; (await vfs.stat(at(tmp)).catch(() => null)) !== null; k++) tmp = `${prefixOf(p.from)}.tb-ren-${stamp}-${i}-${k}`;
    try {
      if (await vfs.rename(at(p.from), at(tmp))) moved.push({ ...p, tmp });
      else errors.push(`${p.from}: ${translate('not renamed')}`);
    } catch (e) {
      errors.push(`${p.from}: ${failText(e)}`);
    }
  }
  for (const [i, m] of moved.entries()) {
    o.progress?.({ file: m.to, done: pairs.length + i, total });
    let problem: string | null = null;
    try {
      if ((await vfs.stat(at(m.to)).catch(() => null)) !== null) problem = translate('"{name}" appeared meanwhile; the old name is kept.', { name: m.to });
      else if (!(await vfs.rename(at(m.tmp), at(m.to)))) problem = translate('not renamed');
    } catch (e) {
      problem = failText(e);
    }
    if (!problem) {
      renamed.push({ from: m.from, to: m.to });
      continue;
    }
    let back = false;
    try {
      back = (await vfs.stat(at(m.from)).catch(() => null)) === null && (await vfs.rename(at(m.tmp), at(m.from)));
    } catch {
      back = false;
    }
    errors.push(back ? `${m.from}: ${problem}` : `${m.from}: ${problem} ${translate('It is now named "{tmp}".', { tmp: m.tmp })}`);
  }
  return { done: renamed.length, errors, renamed };
}
