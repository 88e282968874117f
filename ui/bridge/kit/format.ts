// Display formats and name helpers shared by every view.

import { isolatedRun, languageInfo } from '../i18n/i18n';

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = v >= 100 ? 0 : v >= 10 ? 1 : 2;
  return `${v.toFixed(digits)} ${units[u]}`;
}

// A right-to-left page would lay "198 KB" out as "KB 198": a shown size goes in as one
// isolated left-to-right run there. A size written into a field is asked for plain.
export function formatSize(bytes: number, isolate = languageInfo().rtl === true): string {
  const t = sizeText(bytes);
  return isolate ? isolatedRun(t) : t;
}

/** A speed, bytes per second, as one run like a size. */
export function formatRate(bytesPerSecond: number, isolate = languageInfo().rtl === true): string {
  const t = `${sizeText(bytesPerSecond)}/s`;
  return isolate ? isolatedRun(t) : t;
}

// One formatter for every call: building one per number costs more than the formatting,
// and tables format thousands of numbers a key. It is made when first needed: making it reads
// its locale data, a few milliseconds of the web view's start (bench/jsc_eval_cost.py), and
// the counts shown are whole numbers, which groupDigits writes as the formatter does.
let countFormat: Intl.NumberFormat | null = null;

// A whole number's digits in groups of three, as the en-US formatter writes them with its
// separator given; null for anything else (fractions, -0, beyond 2^53, not finite).
function groupDigits(n: number, separator: string): string | null {
  if (!Number.isSafeInteger(n) || Object.is(n, -0)) return null;
  const digits = String(n < 0 ? -n : n);
  const head = digits.length % 3 || 3;
  let t = digits.slice(0, head);
  for (let i = head; i < digits.length; i += 3) t += separator + digits.slice(i, i + 3);
  return n < 0 ? `-${t}` : t;
}

// Grouped by blanks, "5 000" would also read "000 5" right to left.
export function formatCount(n: number, isolate = languageInfo().rtl === true): string {
  let t = groupDigits(n, ' ');
  if (t === null) {
    countFormat ??= new Intl.NumberFormat('en-US', { maximumFractionDigits: 20 });
    t = countFormat.format(n).replace(/,/g, ' ');
  }
  return isolate ? isolatedRun(t) : t;
}

/** An exact size: the count of bytes and its unit, one run like a size. */
export function formatBytes(n: number, isolate = languageInfo().rtl === true): string {
  const t = `${formatCount(n, false)} B`;
  return isolate ? isolatedRun(t) : t;
}

export function formatDuration(seconds: number): string {
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const pad = (x: number) => String(x).padStart(2, '0');
  return h > 0 ? `${h}:${pad(m)}:${pad(r)}` : `${m}:${pad(r)}`;
}

// Right to left, "2026-12-16  16:08" would put the time first and turn the date's parts round.
export function formatDate(ms: number | null | undefined, isolate = languageInfo().rtl === true): string {
  if (!ms) return '';
  const d = new Date(ms);
  if (Number.isNaN(d.getTime())) return '';
  const pad = (x: number) => String(x).padStart(2, '0');
  const t = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}  ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  return isolate ? isolatedRun(t) : t;
}

/** A path or name shown among right-to-left text: one run, so its slashes stay where they belong. */
export function shownPath(text: string, isolate = languageInfo().rtl === true): string {
  return isolate && text ? isolatedRun(text) : text;
}

export function formatPercent(fraction: number): string {
  if (fraction > 0 && fraction < 0.01) return '<1%';
  return `${Math.floor(fraction * 100 + 1e-9)}%`;
}

function lastDot(name: string): number {
  const i = name.lastIndexOf('.');
  return i > 0 ? i : -1;
}

export function extensionOf(name: string): string {
  const i = lastDot(name);
  return i < 0 ? '' : name.slice(i + 1).toLowerCase();
}

export function baseName(name: string): string {
  const i = lastDot(name);
  return i < 0 ? name : name.slice(0, i);
}

function escapeRegex(s: string): string {
  return s.replace(/[.+^${}()|[\]\\]/g, '\\$&');
}

function wildcardPiece(piece: string): string {
  return escapeRegex(piece).replace(/\*/g, '.*').replace(/\?/g, '.');
}

export function wildcardRegex(text: string): RegExp {
  let pieces = text
    .split(/[;,\s]+/)
    .map((p) => p.trim())
    .filter((p) => p !== '');
  if (pieces.length === 0) pieces = ['*'];
  return new RegExp(`^(?:${pieces.map(wildcardPiece).join('|')})$`, 'is');
}

export function nameFilter(text: string): (name: string) => boolean {
  const pieces = text
    .split(';')
    .map((p) => p.trim().toLowerCase())
    .filter((p) => p !== '');
  if (pieces.length === 0) return () => true;
  const tests = pieces.map((p) => {
    if (/[*?]/.test(p)) {
      const re = new RegExp(`^${wildcardPiece(p)}$`, 'is');
      return (n: string) => re.test(n);
    }
    return (n: string) => n.toLowerCase().includes(p);
  });
  return (name) => tests.some((t) => t(name));
}

export function instantQuery(typed: string): { pattern: string; words: string[] } | null {
  const t = typed.trim();
  if (t === '') return null;
  if (/[*?;]/.test(t)) return { pattern: t, words: [] };
  const words = t.toLowerCase().split(/\s+/);
  let longest = words[0]!;
  for (const w of words) if (w.length > longest.length) longest = w;
  return { pattern: `*${longest}*`, words };
}

export function parseDateText(text: string, now: number = Date.now()): number | null {
  // A date copied from the page as it is shown: two blanks before the time, and in a
  // right-to-left language the isolation marks around it.
  const t = text.replace(/[\u2066-\u2069]/g, '').trim();
  if (t === '') return null;
  let m = /^(\d{4})-(\d{1,2})-(\d{1,2})(?:(?:T| +)(\d{1,2}):(\d{2})(?::(\d{2}))?)?$/.exec(t);
  if (m) {
    const [y, mo, d, h, mi, s] = m.slice(1).map((x) => (x === undefined ? 0 : Number(x)));
    return new Date(y!, mo! - 1, d!, h!, mi!, s!, 0).getTime();
  }
  m = /^(\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(t);
  if (m) {
    const base = new Date(now);
    return new Date(
      base.getFullYear(),
      base.getMonth(),
      base.getDate(),
      Number(m[1]),
      Number(m[2]),
      m[3] === undefined ? 0 : Number(m[3]),
      0,
    ).getTime();
  }
  const v = Date.parse(t);
  return Number.isNaN(v) ? null : v;
}

export function toHex(bytes: Uint8Array | ArrayBuffer): string {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let s = '';
  for (const x of b) s += x.toString(16).padStart(2, '0');
  return s;
}

export function sleep(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

export function yieldToPage(): Promise<void> {
  return new Promise((r) => setTimeout(r, 0));
}
