// The Find files form, the criteria it gives the engines, and the tests compiled from them.
// Nothing here touches the page: the clock is passed in.
import { translate } from '../../bridge/i18n/i18n';
import { wildcardRegex } from '../../bridge/kit/format';

export interface TextOpts {
  wholeWords: boolean;
  caseSensitive: boolean;
  regex: boolean;
  hex: boolean;
  negate: boolean;
  ansi: boolean;
  ascii: boolean;
  utf16: boolean;
  utf8: boolean;
  office: boolean;
}

export interface Attrs {
  archive: boolean;
  hidden: boolean;
  directory: boolean;
  encrypted: boolean;
  readonly: boolean;
  system: boolean;
  compressed: boolean;
}

export const AGE_UNITS = ['seconds', 'minutes', 'hours', 'days', 'weeks', 'months', 'years'] as const;
export type AgeUnit = (typeof AGE_UNITS)[number];
export const SIZE_UNITS = ['bytes', 'kbytes', 'mbytes', 'gbytes'] as const;
export type SizeUnit = (typeof SIZE_UNITS)[number];
export const SIZE_OPS = ['=', '<', '>', '<=', '>=', 'between'] as const;
export type SizeOp = (typeof SIZE_OPS)[number];

const DAY = 86_400_000;
export const AGE_MS: Record<AgeUnit, number> = {
  seconds: 1000,
  minutes: 60_000,
  hours: 3_600_000,
  days: DAY,
  weeks: 7 * DAY,
  months: 30.44 * DAY,
  years: 365.25 * DAY,
};
export const SIZE_MULT: Record<SizeUnit, number> = { bytes: 1, kbytes: 1024, mbytes: 1024 ** 2, gbytes: 1024 ** 3 };

export interface FindForm {
  name: string;
  searchIn: string;
  regex: boolean;
  selectedOnly: boolean;
  useIndex: boolean;
  depth: number;
  textOn: boolean;
  text: string;
  textOpts: TextOpts;
  dateOn: boolean;
  from: string;
  to: string;
  newerOn: boolean;
  newerN: number;
  newerUnit: AgeUnit;
  olderOn: boolean;
  olderN: number;
  olderUnit: AgeUnit;
  sizeOn: boolean;
  sizeOp: SizeOp;
  sizeValue: number;
  size2: number;
  sizeUnit: SizeUnit;
  attrsOn: boolean;
  attrs: Attrs;
  dupesOn: boolean;
  dupeName: boolean;
  dupeSize: boolean;
  dupeContents: boolean;
}

export const TEXT_OPT_KEYS = ['wholeWords', 'caseSensitive', 'regex', 'hex', 'negate', 'ansi', 'ascii', 'utf16', 'utf8', 'office'] as const;
export const ATTR_KEYS = ['archive', 'hidden', 'directory', 'encrypted', 'readonly', 'system', 'compressed'] as const;

export function noTextOpts(): TextOpts {
  return { wholeWords: false, caseSensitive: false, regex: false, hex: false, negate: false, ansi: false, ascii: false, utf16: false, utf8: false, office: false };
}

export function noAttrs(): Attrs {
  return { archive: false, hidden: false, directory: false, encrypted: false, readonly: false, system: false, compressed: false };
}

export function defaultForm(searchIn = ''): FindForm {
  return {
    name: '*',
    searchIn,
    regex: false,
    selectedOnly: false,
    useIndex: true,
    depth: -1,
    textOn: false,
    text: '',
    textOpts: noTextOpts(),
    dateOn: false,
    from: '',
    to: '',
    newerOn: false,
    newerN: 1,
    newerUnit: 'days',
    olderOn: false,
    olderN: 1,
    olderUnit: 'days',
    sizeOn: false,
    sizeOp: '<=',
    sizeValue: 1,
    size2: 1,
    sizeUnit: 'mbytes',
    attrsOn: false,
    attrs: noAttrs(),
    dupesOn: false,
    dupeName: true,
    dupeSize: false,
    dupeContents: true,
  };
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/**
 * The stored form laid over the defaults: only keys of the defaults with a value of the same
 * type (a stored object of an older page must not put strings where numbers belong); the two
 * switch groups key by key; "Search in:" always the panel's.
 */
export function restoreForm(stored: unknown, searchIn: string): FindForm {
  const out = defaultForm(searchIn);
  if (!isRecord(stored)) return out;
  const o = out as unknown as Record<string, unknown>;
  for (const [k, def] of Object.entries(out)) {
    const v = stored[k];
    if (k === 'searchIn' || v === undefined || isRecord(def)) continue;
    if (typeof v === typeof def) o[k] = v;
  }
  for (const group of ['textOpts', 'attrs'] as const) {
    const s = stored[group];
    if (!isRecord(s)) continue;
    const target = out[group] as unknown as Record<string, boolean>;
    for (const k of Object.keys(target)) if (typeof s[k] === 'boolean') target[k] = s[k] as boolean;
  }
  if (!(AGE_UNITS as readonly string[]).includes(out.newerUnit)) out.newerUnit = 'days';
  if (!(AGE_UNITS as readonly string[]).includes(out.olderUnit)) out.olderUnit = 'days';
  if (!(SIZE_UNITS as readonly string[]).includes(out.sizeUnit)) out.sizeUnit = 'mbytes';
  if (!(SIZE_OPS as readonly string[]).includes(out.sizeOp)) out.sizeOp = '<=';
  // The depth list offers -1 to 10 only: anything else would show as no choice at all.
  if (!Number.isInteger(out.depth) || out.depth < -1 || out.depth > 10) out.depth = -1;
  return out;
}

export interface Criteria {
  name: string;
  regex: boolean;
  depth: number;
  text: string;
  textOpts: TextOpts;
  dateBetween: { from: number; to: number } | null;
  notOlderThan: { n: number; unit: AgeUnit } | null;
  olderThan: { n: number; unit: AgeUnit } | null;
  size: { op: SizeOp; value: number; value2: number; unit: SizeUnit } | null;
  attrs: Attrs | null;
  dupes: { name: boolean; size: boolean; contents: boolean } | null;
}

/** A typed number: empty, invalid and negative ones are 0. */
export function formNumber(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(String(v ?? '').trim() || NaN);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

/** A year-month-day text as local midnight, or null when it is no calendar date. */
export function calendarDay(text: string): Date | null {
  const m = /^\s*(\d{4})-(\d{1,2})-(\d{1,2})\s*$/.exec(text);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const day = new Date(y, mo - 1, d);
  if (day.getFullYear() !== y || day.getMonth() !== mo - 1 || day.getDate() !== d) return null;
  return day;
}

export function buildCriteria(f: FindForm): Criteria {
  let dateBetween: Criteria['dateBetween'] = null;
  if (f.dateOn && (f.from.trim() || f.to.trim())) {
    const a = calendarDay(f.from);
    const b = calendarDay(f.to);
    dateBetween = {
      from: a ? a.getTime() : 0,
      to: b ? new Date(b.getFullYear(), b.getMonth(), b.getDate(), 23, 59, 59, 999).getTime() : 0,
    };
  }
  const anyAttr = ATTR_KEYS.some((k) => f.attrs[k]);
  const anyDupe = f.dupeName || f.dupeSize || f.dupeContents;
  return {
    name: f.name,
    regex: f.regex,
    depth: Math.trunc(f.depth),
    text: f.textOn ? f.text : '',
    textOpts: { ...f.textOpts },
    dateBetween,
    notOlderThan: f.newerOn ? { n: formNumber(f.newerN), unit: f.newerUnit } : null,
    olderThan: f.olderOn ? { n: formNumber(f.olderN), unit: f.olderUnit } : null,
    size: f.sizeOn ? { op: f.sizeOp, value: formNumber(f.sizeValue), value2: formNumber(f.size2), unit: f.sizeUnit } : null,
    attrs: f.attrsOn && anyAttr ? { ...f.attrs } : null,
    dupes: f.dupesOn && anyDupe ? { name: f.dupeName, size: f.dupeSize, contents: f.dupeContents } : null,
  };
}

// --- attribute bits -------------------------------------------------------------------

export const ATTR = { readonly: 0x01, hidden: 0x02, system: 0x04, directory: 0x10, archive: 0x20, compressed: 0x800, encrypted: 0x4000 } as const;

export function entryAttrs(e: { name: string; isDir: boolean; hidden?: boolean }): number {
  let a = e.isDir ? ATTR.directory : ATTR.archive;
  if (e.hidden || e.name.startsWith('.')) a |= ATTR.hidden;
  return a;
}

/** The attribute letters of the results list, in their fixed order. */
export function attrLetters(bits: number): string {
  const order: [number, string][] = [
    [ATTR.directory, 'd'],
    [ATTR.archive, 'a'],
    [ATTR.readonly, 'r'],
    [ATTR.hidden, 'h'],
    [ATTR.system, 's'],
    [ATTR.encrypted, 'e'],
    [ATTR.compressed, 'c'],
  ];
  return order.map(([b, l]) => (bits & b ? l : '')).join('');
}

// --- the compiled tests -----------------------------------------------------------------

export class CriteriaError extends Error {}

export const hexErrorText = () => translate('The text is not valid hexadecimal (write pairs of digits, e.g. 00 1F 4A).');

/** The hexadecimal needle: white space, "," and "-" dropped, then pairs of digits. */
export function hexNeedle(text: string): Uint8Array {
  const digits = text.replace(/[\s,-]+/g, '');
  if (digits.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(digits)) throw new CriteriaError(hexErrorText());
  const out = new Uint8Array(digits.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(digits.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export function compileName(c: Pick<Criteria, 'name' | 'regex'>): (name: string) => boolean {
  const pattern = c.name.trim();
  if (c.regex) {
    if (pattern === '') return () => true;
    let re: RegExp;
    try {
      re = new RegExp(pattern, 'u');
    } catch (e) {
      throw new CriteriaError(translate('Invalid RegEx: {msg}', { msg: (e as Error).message }));
    }
    return (n) => re.test(n);
  }
  if (pattern === '' || pattern === '*') return () => true;
  const re = wildcardRegex(pattern);
  return (n) => re.test(n);
}

/** The modification-time window, 0 meaning an open end. */
export function dateWindow(c: Pick<Criteria, 'dateBetween' | 'notOlderThan' | 'olderThan'>, now: number): { from: number; to: number } {
  let from = c.dateBetween?.from ?? 0;
  let to = c.dateBetween?.to ?? 0;
  if (c.notOlderThan) from = Math.max(from, now - c.notOlderThan.n * AGE_MS[c.notOlderThan.unit]);
  if (c.olderThan) {
    const t = now - c.olderThan.n * AGE_MS[c.olderThan.unit];
    to = to > 0 ? Math.min(to, t) : t;
  }
  return { from, to };
}

export function dateTest(w: { from: number; to: number }, mtime: number): boolean {
  if (!mtime) return true;
  if (w.from && mtime < w.from) return false;
  if (w.to && mtime > w.to) return false;
  return true;
}

export function sizeTest(s: NonNullable<Criteria['size']>, e: { isDir: boolean; size: number }): boolean {
  if (e.isDir) return false;
  const m = SIZE_MULT[s.unit] ?? 1;
  const v = s.value * m;
  const v2 = s.value2 * m;
  switch (s.op) {
    case '<':
      return e.size < v;
    case '>':
      return e.size > v;
    case '<=':
      return e.size <= v;
    case '>=':
      return e.size >= v;
    case 'between':
      return e.size >= Math.min(v, v2) && e.size <= Math.max(v, v2);
    default:
      return Math.abs(e.size - v) < 0.5;
  }
}

export function attrTest(want: Attrs, bits: number): boolean {
  for (const k of ATTR_KEYS) {
    if (k === 'directory') continue;
    if (want[k] && !(bits & ATTR[k])) return false;
  }
  return want.directory === ((bits & ATTR.directory) !== 0);
}

/** Whether the date, size and attribute conditions ask anything of an entry. */
export function needsStat(c: Criteria): boolean {
  return !!(c.attrs || c.size || c.dateBetween || c.notOlderThan || c.olderThan);
}

export function metaTest(c: Criteria, w: { from: number; to: number }, e: { isDir: boolean; size: number; mtime: number }, bits: number): boolean {
  if (!dateTest(w, e.mtime)) return false;
  if (c.size && !sizeTest(c.size, e)) return false;
  if (c.attrs && !attrTest(c.attrs, bits)) return false;
  return true;
}
